// `restore list <set-name>`: the restore points of every set of that name on
// every destination, newest first (in the order restore_point_order.h
// gives, by version number), each with what it holds ("12 files",
// "2 databases", "2 VMs, 3 disks"), with the numbers of manifests skipped. A
// destination that could not be read is named in a warning on standard
// error while the points of the others are listed (exit 0); only when no
// destination could be read does the command fail (exit 1). A point of a
// backup that failed is marked " !" (in JSON "run_failed", with the items
// it lacks as its run recorded them); one of this machine's sets that
// another writer stored (point_writers.h) " ≠" (in JSON
// "stored_by_another_writer", saying which).
#include <chrono>
#include <iostream>
#include <set>

#include "cli/cli_lookup.h"
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/item_counts.h"
#include "common/visible_text.h"
#include "services/catalog/restore_point_order.h"
#include "services/restore/real_restore_runner.h"
#include "services/restore/unreadable_destinations.h"
#include "services/sql/sql_point_order.h"

namespace corvane {

namespace {

void printTable(std::ostream& out, const std::string& name, const ManifestListResult& listed) {
  out << "Restore points for \"" << oneLineText(name) << "\":\n"
      << padRight("Version (ts-ms)", 16) << ' ' << padRight("Completed", 20) << ' ' << padRight("Contents", 16) << ' '
      << padRight("Size (MB)", 12) << " Destination\n";
  for (int i = 0; i < 100; ++i) out << "─";
  out << '\n';
  const SystemTime now = std::chrono::system_clock::now();
  const SqlPointOrder sqlOrder = orderSqlRestorePoints(listed.manifests);
  std::size_t ahead = 0, failed = 0, foreign = 0;
  for (std::size_t i = 0; i < listed.manifests.size(); ++i) {
    const ManifestInfo& m = listed.manifests[i];
    const bool clockAhead = restorePointAheadOfClock(m, now);
    ahead += clockAhead ? 1 : 0;
    const bool failedRun = m.failedRun().has_value();
    failed += failedRun ? 1 : 0;
    foreign += m.storedByAnotherWriter ? 1 : 0;
    out << padRight(std::to_string(restorePointVersion(m)), 16) << ' '
        << padRight(cutTo(timeText(m.completedAt), 19), 20) << ' ' << padRight(restorePointContents(m), 16)
        << ' ' << padRight(megabytes(m.totalBytes()), 12) << ' ' << oneLineText(m.destination) << (clockAhead ? " *" : "")
        << (sqlOrder.datedOutOfOrder.count(i) ? " †" : "") << (failedRun ? " !" : "") << (m.storedByAnotherWriter ? " ≠" : "") << '\n';
  }
  // Points another writer stored into this machine's set: never this
  // machine's newest.
  if (foreign > 0) {
    out << "  ≠ " << foreign << " restore point(s) that this machine never stored, stored by another copy of this "
        << "installation or by another installation: listed after the others and never taken as the newest "
        << "(restore list --json names the writer); backups of the set are refused until that is resolved\n";
  }
  // Points of backups that failed hold only what those backups stored.
  if (failed > 0) {
    out << "  ! " << failed << " restore point(s) of backups that failed: each lacks what its backup could not "
        << "store (restore list --json names it)\n";
  }
  // Points dated after this computer's clock are listed last: a clock that
  // ran ahead made them, and "newest" would otherwise stay theirs for good.
  if (ahead > 0) {
    out << "  * " << ahead << " restore point(s) dated in the future (made while a clock ran ahead): listed after "
        << "the others and never taken as the newest; restore one with --version <ts-ms>\n";
  }
  // SQL Server points whose time disagrees with the order the server gave
  // their backups (a clock set back): the server's order decides the newest.
  if (!sqlOrder.datedOutOfOrder.empty()) {
    out << "  † " << sqlOrder.datedOutOfOrder.size()
        << " restore point(s) dated before a point whose backups they follow (a clock was set back): the default "
        << "restore takes the newest by the server's order (LSN)";
    if (sqlOrder.newest) out << ", version " << restorePointVersion(listed.manifests[*sqlOrder.newest]);
    out << '\n';
  }
}

void printSkipCounts(std::ostream& out, const ManifestListResult& listed) {
  if (listed.lockedCount > 0) out << "  (" << listed.lockedCount << " manifest(s) skipped — encryption locked)\n";
  const auto damaged = static_cast<std::int64_t>(listed.damagedManifests.size());
  if (listed.parseErrorCount > damaged) {
    out << "  (" << listed.parseErrorCount - damaged << " manifest(s) skipped — parse error)\n";
  }
  // Unlocked, yet not opening under the key it names: said as damage.
  for (const std::string& key : listed.damagedManifests) {
    out << "  (manifest " << oneLineText(key) << " skipped — damaged: it does not decrypt or authenticate)\n";
  }
  for (const std::string& key : listed.earlierKeyManifests) {
    out << "  (manifest " << oneLineText(key)
        << " skipped — encrypted under an earlier key that this machine no longer has)\n";
  }
  for (const std::string& key : listed.otherDeviceKeyManifests) {
    out << "  (manifest " << oneLineText(key)
        << " skipped — encrypted under another device's key: restore it on the device that "
        << "owns its set)\n";
  }
}

}  // namespace

bool noDestinationRead(const std::vector<BackupSet>& sets, const ManifestListResult& listed) {
  std::size_t total = 0;
  for (const BackupSet& set : sets) total += set.destinations().size();
  std::set<std::pair<std::string, std::size_t>> unread;
  for (const UnreadableDestination& d : listed.unreadableDestinations) {
    if (d.setId.empty()) return true;  // the listing itself failed
    unread.emplace(d.setId, d.destinationIndex);
  }
  return unread.size() >= total;
}

int restoreListCli(CliContext& ctx, const std::string& name) {
  const auto matches = findSetsForRestore(ctx, name);
  // A shared name would list two sets' restore points as one set's.
  if (refuseUnlessOneSet(ctx, matches, name)) return 1;
  RealRestoreRunner runner(ctx.settings().storagePrefixId(), matches);
  const ManifestListResult listed = runner.listManifestsWithDiagnostics();
  std::ostream& out = ctx.out();
  // A destination that could not be read is not one without restore points:
  // it is named on standard error (standard output stays the list, and JSON
  // alone in JSON mode); with none read at all there is no list to give.
  const std::string unreadable = unreadableDestinationsMessage(listed);
  if (!unreadable.empty()) {
    if (noDestinationRead(matches, listed)) {
      errorOut(ctx, unreadable);
      return 1;
    }
    std::cerr << "Warning: " << oneLineText(unreadable) << " — its restore points may be missing from this list"
              << std::endl;
  }
  // A destination that lists fewer points than this machine stored there (a
  // stale copy of a drive, a point removed) is said too; the list stays.
  for (const UnreadableDestination& d : listed.shortDestinations) {
    std::cerr << "Warning: " << oneLineText(d.detail) << std::endl;
  }
  if (listed.manifests.empty() && !ctx.json()) {
    out << "No restore points found for \"" << oneLineText(name) << "\".\n";
    printSkipCounts(out, listed);
    return 0;
  }
  if (ctx.json()) {
    const SqlPointOrder sqlOrder = orderSqlRestorePoints(listed.manifests);
    Json list = Json::array();
    for (const ManifestInfo& m : listed.manifests) {
      Json j = Json::object();
      j["key"] = m.key;
      j["completed_at"] = m.completedAt.toIsoString();
      j["started_at"] = m.startedAt.toIsoString();
      j["destination"] = m.destination;
      j["file_count"] = m.fileCount();
      // What the restore point holds, named: files, databases, or VMs with
      // their disks ("file_count" keeps its meaning for older readers).
      j.update(restorePointContentsJson(m));
      j["total_bytes"] = m.totalBytes();
      j["version_ts"] = restorePointVersion(m);
      j["clock_ahead"] = restorePointAheadOfClock(m, std::chrono::system_clock::now());
      if (m.isSql()) j["dated_out_of_lsn_order"] = sqlOrder.datedOutOfOrder.count(list.size()) > 0;
      // A failed backup's point, with what it lacks as far as it was recorded.
      const std::optional<RunCompleteness> failedRun = m.failedRun();
      j["run_failed"] = failedRun.has_value();
      j["stored_by_another_writer"] = m.storedByAnotherWriter ? Json(*m.storedByAnotherWriter) : Json(nullptr);
      if (failedRun) {
        j["failed_item_count"] = failedRun->failedCount;
        j["failed_items"] = failedRun->failedItems;
      }
      list.push_back(std::move(j));
    }
    Json unread = Json::array();
    for (const UnreadableDestination& d : listed.unreadableDestinations) {
      unread.push_back(Json{{"destination", d.label}, {"set_name", d.setName}, {"error", d.detail}});
    }
    output(ctx, Json{{"manifests", list},
                     {"locked_count", listed.lockedCount},
                     {"parse_error_count", listed.parseErrorCount},
                     {"damaged_manifests", listed.damagedManifests},
                     {"earlier_key_manifests", listed.earlierKeyManifests},
                     {"other_device_key_manifests", listed.otherDeviceKeyManifests},
                     {"unreadable_destinations", unread}});
    return 0;
  }
  printTable(out, name, listed);
  // Restore points that could not be listed are counted under the table too:
  // a damaged manifest must not pass for a shorter history.
  printSkipCounts(out, listed);
  return 0;
}

}  // namespace corvane
