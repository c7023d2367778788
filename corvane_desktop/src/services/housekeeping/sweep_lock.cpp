#include "services/housekeeping/sweep_lock.h"

#include <algorithm>
#include <exception>

#include "services/housekeeping/housekeeping_log.h"

namespace corvane {

namespace {

constexpr const char* kComponent = "ChunkGarbageCollector: ";

// A stale lock's holder has lapsed (its own writes were further apart than
// its lapse limit), so it re-checks before it relies on the lock again;
// removing the object only tidies the folder.
void removeStale(BackupBackend& backend, const LockSurvey& survey) {
  for (const LockRecord& stale : survey.stale) {
    try {
      if (backend.remove(stale.key)) {
        logHousekeeping(std::string(kComponent) + "removed stale lock " + stale.key + " of " + stale.holderText());
      }
    } catch (const std::exception& e) {
      logHousekeeping(std::string(kComponent) + "removing stale lock " + stale.key + " threw: " + e.what());
    }
  }
}

}  // namespace

SweepLock::Taken SweepLock::take(BackupBackend& backend, const std::string& userId, const std::string& setId,
                                 const StoreLockOptions& options) {
  Taken taken;
  std::unique_ptr<StoreLock> lock;
  try {
    lock = StoreLock::acquire(backend, userId, setId, StoreLockKind::gc,
                              std::to_string(epochMillis(options.clock())), options);
  } catch (const std::exception& e) {
    logHousekeeping(std::string(kComponent) + e.what());
    taken.skipReason = std::string("sweep skipped: ") + e.what();
    return taken;
  }
  const LockSurvey survey = surveyLocks(backend, lock->prefix(), lock->nowMs(), options.staleAfter);
  if (!survey.complete) {
    logHousekeeping(std::string(kComponent) + "could not read the locks: " + survey.detail);
    taken.skipReason = "sweep skipped: could not read the locks: " + survey.detail;
    return taken;  // the lock goes with `lock`
  }
  const std::vector<LockRecord> backups = survey.freshOf(StoreLockKind::backup);
  if (!backups.empty()) {
    taken.skipReason = "sweep skipped: a backup of this set is running on " + backups.front().holderText();
    taken.backupRunning = true;
    return taken;
  }
  for (const LockRecord& stale : survey.stale) {
    if (stale.kind != StoreLockKind::backup) continue;
    // A run's lock names it by its start; a numbered lock of one run over
    // several destinations adds "-<n>".
    const std::size_t digits = std::min(stale.runId.find_first_not_of("0123456789"), stale.runId.size());
    if (digits == 0 || digits > 18) continue;
    taken.deadBackupRuns.push_back(std::stoll(stale.runId.substr(0, digits)));
  }
  removeStale(backend, survey);
  taken.lock.reset(new SweepLock(std::move(lock)));
  return taken;
}

bool SweepLock::confirmBeforeDelete() {
  // The background refresh may be late (a slow destination); writing here
  // keeps the lock fresh in the eyes of backups that look meanwhile.
  if (lock_->sinceLastWrite() >= lock_->options().refreshInterval) lock_->refresh();
  if (lock_->lost()) {
    // Someone took this collection's lock for stale: a backup may have
    // started meanwhile without seeing it.
    stopReason_ = "sweep stopped: its lock was removed by another holder";
    logHousekeeping(std::string(kComponent) + stopReason_);
    return false;
  }
  if (!lock_->lapsed()) return true;
  // The lock may have looked stale to a backup that then went on: only a
  // survey made after the lock is fresh again can tell.
  if (!lock_->refresh()) {
    stopReason_ = "sweep stopped: the lock could not be refreshed";
    logHousekeeping(std::string(kComponent) + stopReason_);
    return false;
  }
  const LockSurvey survey = surveyLocks(lock_->backend(), lock_->prefix(), lock_->nowMs(),
                                        lock_->options().staleAfter);
  if (!survey.complete) {
    stopReason_ = "sweep stopped: could not read the locks: " + survey.detail;
  } else if (auto backups = survey.freshOf(StoreLockKind::backup); !backups.empty()) {
    stopReason_ = "sweep stopped: a backup of this set started on " + backups.front().holderText();
  } else {
    lock_->clearLapse();
    return true;
  }
  logHousekeeping(std::string(kComponent) + stopReason_);
  return false;
}

}  // namespace corvane
