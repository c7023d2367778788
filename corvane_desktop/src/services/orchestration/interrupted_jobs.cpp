/*
 * Ends or relabels job rows still marked running although no live process holds their set's run
 * lease. readRunLeases sorts the leases into live and dead; showInterruptedRuns uses the live sets
 * to change a list for display, while markInterruptedJobs deletes the dead leases and fails the
 * rows in the database. markInterruptedJobs and failRunningJobsOfSet both write through failJob,
 * so their rows end up with the same fields.
 */
#include "services/orchestration/interrupted_jobs.h"

#include <algorithm>
#include <set>

#include "services/orchestration/run_lease.h"
#include "services/scheduling/row_holder.h"

namespace corvane {

namespace {

std::string failJob(LocalDb& db, const BackupJob& job, SystemTime now, const std::string& message) {
  // A start later than now, as after the clock was set back, gives a negative difference, which is
  // stored as 0.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - job.startedAt().time).count();
  db.saveBackupJob(job.copyWith({.status = "failed",
                                 .completedAt = IsoTime::local(now),
                                 .errorMessage = message,
                                 .durationSeconds = seconds < 0 ? 0 : seconds}));
  return "Marked job " + job.id() + " of " + job.backupSetName() + " failed: the process running it ended";
}

// The run leases: the sets whose lease names a live process, and the
// (set, owner) of every lease whose process ended.
struct RunLeases {
  std::set<std::string> live;
  std::vector<std::pair<std::string, std::string>> dead;
};

RunLeases readRunLeases(Database& d) {
  RunLeases leases;
  for (const Json& lease : d.query("SELECT backup_set_id, locked_by, locked_at FROM scheduler_locks WHERE schedule_key = ?",
                                   {kRunLeaseKey})) {
    const std::string owner = lease.value("locked_by", "");
    const std::string setId = lease.value("backup_set_id", "");
    // The time of the lease goes in along with the owner, since a bare pid may by now belong to
    // another process.
    if (RunLease::holderIsAlive(owner, rowTime(lease.value("locked_at", "")))) {
      leases.live.insert(setId);
    } else {
      leases.dead.emplace_back(setId, owner);
    }
  }
  return leases;
}

}  // namespace

std::set<std::string> setsWithLiveRun(LocalDb& db) { return readRunLeases(db.db()).live; }

std::vector<BackupJob> showInterruptedRuns(LocalDb& db, std::vector<BackupJob> jobs) {
  if (std::none_of(jobs.begin(), jobs.end(), [](const BackupJob& j) { return j.status() == "running"; })) return jobs;
  const std::set<std::string> live = setsWithLiveRun(db);
  for (BackupJob& job : jobs) {
    if (job.status() != "running" || live.count(job.backupSetId())) continue;
    job = job.copyWith({.status = std::string(kShownInterrupted),
                        .errorMessage = std::string("Interrupted: the process running this backup ended")});
  }
  return jobs;
}

std::vector<std::string> markInterruptedJobs(LocalDb& db, SystemTime now) {
  std::vector<std::string> lines;
  Database& d = db.db();
  d.transaction([&] {
    const auto running = d.query("SELECT * FROM backup_jobs WHERE status = ?", {"running"});
    // This return leaves just the lambda: with no running row no lease is read or deleted, and the
    // answer is an empty list.
    if (running.empty()) return;
    const RunLeases leases = readRunLeases(d);
    for (const auto& [setId, owner] : leases.dead) {
      // Naming the owner limits the delete to the very lease that was judged dead.
      d.execute("DELETE FROM scheduler_locks WHERE backup_set_id = ? AND schedule_key = ? AND locked_by = ?",
                {setId, kRunLeaseKey, owner});
    }
    const std::set<std::string>& live = leases.live;
    for (const Json& row : running) {
      BackupJob job = BackupJob::fromJson(row);
      // A set with no lease at all is not among the live ones either, so its row is failed just
      // like that of a set with a dead lease.
      if (live.count(job.backupSetId())) continue;
      lines.push_back(failJob(db, job, now, "Interrupted: the process running this backup ended"));
    }
  });
  return lines;
}

std::vector<std::string> failRunningJobsOfSet(LocalDb& db, const std::string& setId, SystemTime now,
                                              const std::string& message) {
  std::vector<std::string> lines;
  // No lease is checked and no transaction is opened here; the caller must already know that no
  // run of the set is alive.
  for (const Json& row :
       db.db().query("SELECT * FROM backup_jobs WHERE status = ? AND backup_set_id = ?", {"running", setId})) {
    lines.push_back(failJob(db, BackupJob::fromJson(row), now, message));
  }
  return lines;
}

}  // namespace corvane
