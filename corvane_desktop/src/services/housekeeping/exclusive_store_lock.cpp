// StoreLock::holdExclusive: an exclusive lock on one set that yields to the
// backups of that set, for as long as they run.

#include <algorithm>
#include <thread>

#include "common/errors.h"
#include "services/housekeeping/housekeeping_log.h"
#include "services/housekeeping/store_lock.h"

namespace corvane {

namespace {

// Sleeps `period`, looking at `keepWaiting` every 50 ms; false when it said stop.
bool waitAPeriod(std::chrono::milliseconds period, const std::function<bool()>& keepWaiting) {
  const auto until = std::chrono::steady_clock::now() + period;
  for (;;) {
    if (keepWaiting && !keepWaiting()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
  }
}

}  // namespace

std::unique_ptr<StoreLock> StoreLock::holdExclusive(BackupBackend& backend, const std::string& userId,
                                                    const std::string& setId, const std::string& runId,
                                                    const std::function<bool()>& keepWaiting,
                                                    const WaitingCallback& onWaiting, StoreLockOptions options) {
  bool waited = false;
  for (;;) {
    if (keepWaiting && !keepWaiting()) return nullptr;
    // Written before looking, as a collection does: a backup that starts
    // from here on sees it and waits; one that started earlier shows up in
    // the survey.
    std::unique_ptr<StoreLock> lock = acquire(backend, userId, setId, StoreLockKind::gc, runId, options);
    const LockSurvey survey = surveyLocks(backend, lock->prefix(), lock->nowMs(), options.staleAfter);
    if (!survey.complete) {
      throw StateError("Could not read the locks of this set on " + backend.name() + " (" + survey.detail + ")");
    }
    std::vector<LockRecord> others = survey.freshOf(StoreLockKind::backup);
    if (others.empty()) others = survey.freshOf(StoreLockKind::gc, lock->key());
    if (others.empty()) {
      if (waited) logHousekeeping("StoreLock: " + lock->key() + " taken on " + backend.name() + " after waiting");
      return lock;
    }
    lock->release();
    if (!waited) {
      waited = true;
      const LockRecord& other = others.front();
      const std::string message = std::string("Waiting for the ") +
                                  (other.kind == StoreLockKind::backup ? "backup" : "chunk cleanup") + " of " +
                                  other.holderText() + " on " + backend.name() + " to finish...";
      logHousekeeping("StoreLock: " + message);
      if (onWaiting) onWaiting(message);
    }
    if (!waitAPeriod(options.pollInterval, keepWaiting)) return nullptr;
  }
}

}  // namespace corvane
