#pragma once
// The pure rules of the four server wizards: what each saves as the set's
// type metadata (keys in the order every reader expects), suggested names,
// the byte format of their tiles, the texts a connection test shows, the
// Hyper-V presets, the System State component rows, and the refusal of a
// bare-metal destination inside the image. No widget; any thread.
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/destination_config.h"
#include "models/json_reading.h"
#include "services/hyperv/hyperv_types.h"
#include "services/sql/sql_instance_info.h"
#include "services/wsb/bmr_detection_service.h"
#include "ui/wizard/wizard_schedule.h"

namespace corvane::ui {

// "<n> B", "<x.y> KB", "<x.y> MB", "<x.y> GB" (1024-based; GB from 1 GiB).
QString wizardBytes(std::int64_t bytes);
// The typed name, trimmed; a blank one gives the suggestion.
QString chosenSetName(const QString& typed, const QString& suggested);

// ---- SQL Server
// The comma-separated names, each trimmed, blanks dropped, in typed order.
QStringList sqlDatabaseList(const QString& text);
// "SQL Server backup" without an instance; else "SQL <instance> — <all
// DBs | the one name | <n> DBs> (<type>)".
QString sqlSuggestedName(const std::optional<SqlInstanceInfo>& instance, bool allDatabases,
                         const QStringList& databases, const QString& backupType);
// "Full", "Differential", "Transaction log".
QString sqlBackupTypeLabel(const QString& backupType);
// The vault key of a SQL login: "sql:<connection target>" (the SQL restore
// runner reads the same key).
std::string sqlCredentialId(const SqlInstanceInfo& instance);
Json sqlMetadata(const SqlInstanceInfo& instance, const QString& authMode, bool allDatabases,
                 const QStringList& databases, const QString& backupType);
// The message of a failed connection test: the first non-blank line of the
// trimmed standard error, else of the trimmed standard output, else "sqlcmd
// exit <code>"; over 200 characters it is cut to 200 and "…".
QString sqlTestFailureText(int exitCode, const std::string& out, const std::string& err);

// ---- Hyper-V
struct HypervPreset {
  QString id;
  WizardSchedule schedule;
  int chainLength;
  QString fullInterval;
  QString incrementalInterval;
};
// conservative, standard, aggressive.
const std::vector<HypervPreset>& hypervPresets();
const HypervPreset* hypervPreset(const QString& id);
// One row of the preset list: id, label, badge ("RPO 7 days"), description.
struct HypervPresetRow {
  QString id;
  QString label;
  QString badge;
  QString description;
};
const std::vector<HypervPresetRow>& hypervPresetRows();

struct HypervChoices {
  std::vector<HypervVmInfo> selected;  // in the host list's order
  bool applicationAware = true;
  int retainVersions = 30;
  QString backupKind = QStringLiteral("incremental_chain");
  bool syntheticFull = true;
  QString preset = QStringLiteral("standard");
  std::optional<int> chainLength = 28;
};
Json hypervMetadata(const HypervChoices& choices);
// "Hyper-V VMs", "Hyper-V: <name>", "Hyper-V: <n> VMs".
QString hypervSuggestedName(const std::vector<HypervVmInfo>& selected);
// "Gen 2 · 4 vCPU · 8192 MB RAM · 2 disks · 1.5 KB".
QString hypervVmLine(const HypervVmInfo& vm);

// ---- Bare metal
bool bmrRequired(const BmrVolume& volume);
// "<used> used of <size>".
QString bmrVolumeLine(const BmrVolume& volume);
Json bmrMetadata(const std::vector<BmrVolume>& selected);
// A Local PC or Network PC folder on a volume of the image would put the
// earlier backups into each new image: "<path> is on <drive>, which the
// image holds; choose a folder on a volume outside the image". Network
// paths count when they are a mapped drive letter of the image.
std::optional<QString> bmrDestinationRefusal(const std::vector<DestinationConfig>& destinations,
                                             const std::vector<BmrVolume>& selected);

// ---- System State
struct SystemStateComponent {
  QString icon;
  QString title;
  QString description;
  bool included;
};
std::vector<SystemStateComponent> systemStateComponents(const SystemStateRoles& roles);
// "Boot, Registry, System, COM+" and "AD", "IIS", "CertSvc", "Hyper-V" for
// the roles found.
QString systemStateSummary(const SystemStateRoles& roles);
Json systemStateMetadata(const SystemStateRoles& roles);

}  // namespace corvane::ui
