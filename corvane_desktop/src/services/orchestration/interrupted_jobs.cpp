#include "services/orchestration/interrupted_jobs.h"

#include <set>

#include "platform/process_liveness.h"
#include "services/orchestration/run_lease.h"

namespace corvane {

namespace {

std::string failJob(LocalDb& db, const BackupJob& job, SystemTime now, const std::string& message) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - job.startedAt().time).count();
  db.saveBackupJob(job.copyWith({.status = "failed",
                                 .completedAt = IsoTime::local(now),
                                 .errorMessage = message,
                                 .durationSeconds = seconds < 0 ? 0 : seconds}));
  return "Marked job " + job.id() + " of " + job.backupSetName() + " failed: the process running it ended";
}

}  // namespace

std::vector<std::string> markInterruptedJobs(LocalDb& db, SystemTime now) {
  std::vector<std::string> lines;
  Database& d = db.db();
  d.transaction([&] {
    const auto running = d.query("SELECT * FROM backup_jobs WHERE status = ?", {"running"});
    if (running.empty()) return;
    std::set<std::string> live;
    for (const Json& lease : d.query("SELECT backup_set_id, locked_by FROM scheduler_locks WHERE schedule_key = ?",
                                     {kRunLeaseKey})) {
      const std::string owner = lease.value("locked_by", "");
      const std::string setId = lease.value("backup_set_id", "");
      if (RunLease::holderIsAlive(owner)) {
        live.insert(setId);
      } else {
        d.execute("DELETE FROM scheduler_locks WHERE backup_set_id = ? AND schedule_key = ? AND locked_by = ?",
                  {setId, kRunLeaseKey, owner});
      }
    }
    for (const Json& row : running) {
      BackupJob job = BackupJob::fromJson(row);
      if (live.count(job.backupSetId())) continue;
      lines.push_back(failJob(db, job, now, "Interrupted: the process running this backup ended"));
    }
  });
  return lines;
}

std::vector<std::string> failRunningJobsOfSet(LocalDb& db, const std::string& setId, SystemTime now,
                                              const std::string& message) {
  std::vector<std::string> lines;
  for (const Json& row :
       db.db().query("SELECT * FROM backup_jobs WHERE status = ? AND backup_set_id = ?", {"running", setId})) {
    lines.push_back(failJob(db, BackupJob::fromJson(row), now, message));
  }
  return lines;
}

}  // namespace corvane
