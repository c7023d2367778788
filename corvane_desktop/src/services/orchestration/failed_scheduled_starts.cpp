/*
 * Logs a failed scheduled start and stores it as a failed job row. record filters the error
 * through isFault, claims the slot in slots_, queues a row in pending_ and calls writePending,
 * which drains that queue into the database. Rows that could not be written stay queued, so
 * writePending has to be called again on later passes.
 */
#include "services/orchestration/failed_scheduled_starts.h"

#include "common/errors.h"
#include "services/orchestration/backup_orchestrator.h"

namespace corvane {

bool FailedScheduledStarts::isFault(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    // An exception_ptr gives no direct access to the type it holds, so it is rethrown here and
    // sorted by the handlers.
    std::rethrow_exception(error);
  } catch (const StateError&) {
    return false;
  } catch (...) {
    return true;
  }
}

void FailedScheduledStarts::record(const BackupSet& set, const std::string& key, const std::exception_ptr& error) {
  if (!isFault(error)) return;
  // The slot is claimed before the row is written: a repeat call for the same set and key stops
  // here, even while its row is still waiting.
  if (!slots_.insert(set.id() + "|" + key).second) return;
  const std::string text = exceptionWhat(error);
  if (logError_) logError_("Backup " + set.name() + " failed to start (" + key + "): " + text);
  const IsoTime now = clock_.localNow();
  // Its own id form: the runs the runner starts take plain epoch milliseconds.
  pending_.push_back(BackupJob({.id = std::to_string(clock_.epochMs()) + "-start",
                                .backupSetId = set.id(),
                                .backupSetName = set.name(),
                                .jobType = BackupOrchestrator::jobTypeFor(set),
                                .status = "failed",
                                .startedAt = now,
                                .completedAt = now,
                                .errorMessage = "The scheduled backup (" + key + ") could not start: " + text}));
  writePending();
}

void FailedScheduledStarts::writePending() {
  while (!pending_.empty()) {
    try {
      db_.addBackupJob(pending_.front());
    } catch (const std::exception& e) {
      if (unwritten_ != pending_.front().id()) {
        unwritten_ = pending_.front().id();
        if (logError_) {
          logError_("The failed start of " + pending_.front().backupSetName() +
                    " could not be recorded yet (tried again next pass): " + e.what());
        }
      }
      // Stopping at the first failure keeps the rows in order; the failed one stays at the front
      // because the pop comes only after a successful write.
      return;
    }
    pending_.pop_front();
  }
}

}  // namespace corvane
