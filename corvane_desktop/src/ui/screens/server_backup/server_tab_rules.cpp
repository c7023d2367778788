/*
 * Turns the stored fields of a backup set into the texts the tab shows, and a grid width into a
 * card width. No state is kept between calls: the current time and the host's machines come in as
 * arguments. The summary line takes its type label from serverSetMeta, so a type reads the same
 * there as elsewhere.
 */
#include "ui/screens/server_backup/server_tab_rules.h"

#include <QtCore/QStringList>

#include <algorithm>
#include <set>

#include "ui/theme/formatting.h"

namespace corvane::ui {

// The comparison is exact and case-sensitive. An unlisted type such as "files" gets the general
// icon and "files" as its label.
ServerSetMeta serverSetMeta(const std::string& type) {
  if (type == "hyperv") return {QStringLiteral("dns"), QStringLiteral("Hyper-V VM")};
  if (type == "sql") return {QStringLiteral("storage"), QStringLiteral("SQL Server")};
  if (type == "sysstate") return {QStringLiteral("shield"), QStringLiteral("System State")};
  if (type == "bmr") return {QStringLiteral("settings_backup_restore"), QStringLiteral("Bare-Metal Recovery")};
  return {QStringLiteral("backup"), QString::fromStdString(type)};
}

// Compares by id, not by name, so a renamed machine still counts as present. With ids a, b and c
// and only a on the host the chip says "2 of 3 VMs missing"; with none of them there it says "VM
// not found".
std::optional<StaleVmInfo> staleVmInfo(const BackupSet& set, const std::vector<HypervVmInfo>& hostVms) {
  if (set.backupType() != "hyperv" || !set.typeMetadata() || !set.typeMetadata()->is_object()) return std::nullopt;
  const Json& m = *set.typeMetadata();
  const auto ids = m.find("vm_ids");
  if (ids == m.end() || !ids->is_array() || ids->empty()) return std::nullopt;
  // An empty host list never reports machines as missing.
  if (hostVms.empty()) return std::nullopt;
  std::vector<std::string> names;
  // Names belong to ids by position. An entry that is no string is kept as its JSON text, since
  // skipping it would shift the names after it.
  if (const auto n = m.find("vm_names"); n != m.end() && n->is_array())
    for (const auto& name : *n) names.push_back(name.is_string() ? name.get<std::string>() : name.dump());
  std::set<std::string> host;
  for (const auto& vm : hostVms) host.insert(vm.id);
  QStringList missing;
  std::size_t position = 0;
  for (const auto& id : *ids) {
    const std::string text = id.is_string() ? id.get<std::string>() : id.dump();
    if (!host.count(text)) {
      // vm_names may be shorter than vm_ids or absent; the id is still reported.
      const QString name = position < names.size() ? QString::fromStdString(names[position]) : QStringLiteral("<unknown>");
      missing << QStringLiteral("%1 (id %2)").arg(name, QString::fromStdString(text));
    }
    // Advances for ids that were found too, to stay in step with the names.
    ++position;
  }
  if (missing.isEmpty()) return std::nullopt;
  StaleVmInfo info;
  info.chip = static_cast<std::size_t>(missing.size()) == ids->size()
                  ? QStringLiteral("VM not found")
                  : QStringLiteral("%1 of %2 VMs missing").arg(missing.size()).arg(ids->size());
  info.tooltip = QStringLiteral(
                     "This backup set targets VMs that are no longer registered on this host. Hyper-V VM IDs change "
                     "when a VM is removed and recreated (e.g. via Remove-VM + New-VM during chain repair) — the backup "
                     "set keeps the old ID and silently fails every run.\n\nMissing:\n  • ") +
                 missing.join(QStringLiteral("\n  • ")) +
                 QStringLiteral("\n\nFix: delete this set and recreate it pointing at the current VM(s).");
  return info;
}

QString serverSetSummary(const BackupSet& set, const QDateTime& now) {
  QString schedule = QString::fromStdString(set.scheduleType());
  if (set.scheduleTime()) schedule += QStringLiteral(" @ ") + QString::fromStdString(*set.scheduleTime());
  QString run = QStringLiteral("Never run");
  if (set.lastRun()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(set.lastRun()->time.time_since_epoch());
    run = QStringLiteral("Last: ") + timeAgo(QDateTime::fromMSecsSinceEpoch(ms.count()), now);
  }
  // One arg() call with all three values, so a "%1" inside a stored text is not taken for a
  // placeholder. Example: "SQL Server · daily @ 02:00 · Never run".
  return QStringLiteral("%1 · %2 · %3").arg(serverSetMeta(set.backupType()).label, schedule, run);
}

// 16 is the grid's gap, so two cards and one gap fit: 736 gives 360, and 701 gives 342 (700 used).
// At 700 the result is 560, one card a row.
int serverCardWidth(int gridWidth) {
  if (gridWidth > 700) return (gridWidth - 16) / 2;
  return std::clamp(gridWidth, 280, 560);
}

}  // namespace corvane::ui
