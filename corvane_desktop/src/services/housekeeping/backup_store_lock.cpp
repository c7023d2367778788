// StoreLock::holdForBackup: a backup run's shared lock, and its wait for a
// chunk collection that is sweeping the same set.

#include <thread>

#include "common/errors.h"
#include "services/housekeeping/housekeeping_log.h"
#include "services/housekeeping/store_lock.h"

namespace corvane {

std::unique_ptr<StoreLock> StoreLock::holdForBackup(BackupBackend& backend, const std::string& userId,
                                                    const std::string& setId, const std::string& runId,
                                                    const std::optional<CancellationToken>& cancelToken,
                                                    const WaitingCallback& onWaiting, StoreLockOptions options) {
  throwIfCancelled(cancelToken);
  // Written before looking: a collection that starts from here on sees it
  // and stands back; one that started earlier shows up in the survey.
  std::unique_ptr<StoreLock> lock = acquire(backend, userId, setId, StoreLockKind::backup, runId, std::move(options));
  bool waited = false;
  for (;;) {
    throwIfCancelled(cancelToken);
    const LockSurvey survey = surveyLocks(backend, lock->prefix(), lock->nowMs(), lock->options().staleAfter);
    if (!survey.complete) {
      throw StateError("Could not read the locks of this set on " + backend.name() + " (" + survey.detail +
                       "); the backup cannot tell whether a chunk cleanup is running");
    }
    const std::vector<LockRecord> sweeping = survey.freshOf(StoreLockKind::gc);
    if (sweeping.empty()) break;
    if (!waited) {
      waited = true;
      // A data-key rotation holds the same exclusive lock; its run ids start with "rot-".
      const bool rotation = sweeping.front().runId.rfind("rot-", 0) == 0;
      const std::string message = std::string("Waiting for the ") + (rotation ? "key rotation" : "chunk cleanup") +
                                  " of " + sweeping.front().holderText() + " on " + backend.name() + " to finish...";
      logHousekeeping("StoreLock: " + message);
      if (onWaiting) onWaiting(message);
    }
    if (cancelToken) {
      cancelToken->waitFor(lock->options().pollInterval);
    } else {
      std::this_thread::sleep_for(lock->options().pollInterval);
    }
  }
  if (waited) logHousekeeping("StoreLock: chunk cleanup on " + backend.name() + " is over; the backup goes on");
  return lock;
}

}  // namespace corvane
