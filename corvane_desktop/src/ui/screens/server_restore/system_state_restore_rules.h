#pragma once
// What the System State restore page reads of its restore point and shows,
// as pure functions a test reads without a widget: the facts fixed when the
// page opens (source computer, the roles captured, the wbadmin version id,
// the file count), the header line, the texts that switch on Active
// Directory, and the restoring panel's view of the runner's latest
// progress. Pure; any thread.
#include <QtCore/QString>

#include <array>
#include <cstdint>
#include <optional>

#include "services/catalog/manifest_info.h"
#include "services/wsb/system_state_restore_runner.h"

namespace corvane::ui {

struct SystemStateRole {
  const char* key;
  const char* label;
};

// The five roles, in the order shown.
inline constexpr std::array<SystemStateRole, 5> kSystemStateRoles{{{"active_directory", "Active Directory"},
                                                                   {"iis", "IIS"},
                                                                   {"certificate_services", "Certificate Services"},
                                                                   {"dns", "DNS"},
                                                                   {"hyperv", "Hyper-V"}}};

struct SystemStateFacts {
  QString computerName;  // "computer_name"; empty when absent
  Json rolesCaptured = Json::object();  // "roles_captured"; an empty map when absent
  QString versionId;     // "system_state_meta"."version_id"; empty when absent
  std::int64_t fileCount = 0;
};

SystemStateFacts readSystemStateFacts(const ManifestInfo& point);

// Only the boolean true counts: "true" as text does not.
bool roleCaptured(const SystemStateFacts& facts, const char* key);
bool containsAd(const SystemStateFacts& facts);

// "Backup taken <date> · source: <computer or (unknown)> · destination:
// <destination> · <n> file(s)".
QString systemStateHeaderLine(const ManifestInfo& point, const SystemStateFacts& facts);
// "wbadmin version: <id>", or empty for an empty id.
QString systemStateVersionLine(const SystemStateFacts& facts);

QString systemStateWarningTitle(bool ad);
QString systemStateWarningText(bool ad);
QString systemStateConfirmText(bool ad);

// The restoring panel for the latest progress (none before the first).
struct SystemStateRestoringView {
  bool indeterminate = true;
  double fraction = 0.0;  // 0..1
  QString line;           // "Starting restore…", "Running wbadmin …", "Reassembling <path>"
  QString counts;         // "<done> of <total> chunks (<p>%)"; empty when not shown
  bool wbadminPhase = false;  // the note shows and Cancel does not
};
SystemStateRestoringView systemStateRestoringView(const std::optional<SystemStateRestoreProgress>& progress);

// "wbadmin successfully overlaid the System State. <n> file(s) restored."
QString systemStateSuccessLine(std::int64_t files);

}  // namespace corvane::ui
