// The restore registry as the window's pages see it.
#include "services/app_state/app_state.h"
#include "services/app_state/app_state_log.h"

namespace corvane {

// Keeps track of running restores: beginRestore returns the job whose id the token, progress and
// end calls take, while cancelling goes by set id. Changes go through restores_ on the loop; reads
// query its registry without that assertion.
BackupJob AppState::beginRestore(const std::string& setId, const std::string& setName, std::int64_t totalBytes,
                                 std::int64_t itemCount) {
  assertOnLoop();
  return restores_.begin(setId, setName, totalBytes, itemCount);
}

std::optional<CancellationToken> AppState::cancellationTokenForRestore(const std::string& jobId) const {
  return restores_.registry().tokenFor(jobId);
}

// Counters left out of an update keep their value, but currentItem is cleared: 100 bytes, then
// itemsDone 2, leaves 100 bytes and no item.
void AppState::updateRestoreProgress(const std::string& jobId, const RestoreProgressUpdate& update) {
  assertOnLoop();
  restores_.update(jobId, update);
}

std::optional<RestoreJobProgress> AppState::restoreProgressFor(const std::string& jobId) const {
  return restores_.registry().progressFor(jobId);
}

std::optional<BackupJob> AppState::activeRestoreForSet(const std::string& setId) const {
  return restores_.registry().activeForSet(setId);
}

bool AppState::isRestoreRunning(const std::string& setId) const { return restores_.registry().isRunning(setId); }

// Only fires the token; the job stays active until endRestore. Of two restores of one set, one
// call cancels just the earlier.
void AppState::cancelRestore(const std::string& setId) {
  assertOnLoop();
  if (auto id = restores_.cancel(setId)) logAppState("cancelRestore fired for set=" + setId + " job=" + *id);
}

void AppState::endRestore(const std::string& jobId) {
  assertOnLoop();
  restores_.end(jobId);
}

std::vector<BackupJob> AppState::activeRestores() const { return restores_.registry().jobs(); }

bool AppState::hasActiveRestores() const { return !restores_.registry().empty(); }

std::optional<BackupJob> AppState::activeRestore() const {
  auto jobs = restores_.registry().jobs();
  // front() on an empty vector is undefined.
  if (jobs.empty()) return std::nullopt;
  return jobs.front();
}

}  // namespace corvane
