#pragma once
// The pure rules of the Server Backup tab: the type icon and label of a
// server set, the stale-VM check of a Hyper-V set against the host's
// machines, a set card's summary line and the workload cards' width. No
// widget; any thread.
#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <optional>
#include <vector>

#include "models/backup_set.h"
#include "services/hyperv/hyperv_types.h"

namespace corvane::ui {

struct ServerSetMeta {
  QString icon;
  QString label;
};
// "hyperv" Hyper-V VM, "sql" SQL Server, "sysstate" System State, "bmr"
// Bare-Metal Recovery; anything else its type as the label.
ServerSetMeta serverSetMeta(const std::string& backupType);

struct StaleVmInfo {
  QString chip;     // "VM not found", "<m> of <n> VMs missing"
  QString tooltip;  // the ids that are gone and what to do
};
// None unless the set is a Hyper-V set with a non-empty vm_ids list and the
// host lists at least one machine of which some id of the set is not one.
std::optional<StaleVmInfo> staleVmInfo(const BackupSet& set, const std::vector<HypervVmInfo>& hostVms);

// "<label> · <schedule type>[ @ <time>] · <Never run | Last: <time ago>>".
QString serverSetSummary(const BackupSet& set, const QDateTime& now);

// Each card's width for a grid this wide: two a row above 700 ((w - 16) / 2),
// else the width clamped to 280..560.
int serverCardWidth(int gridWidth);

}  // namespace corvane::ui
