/*
 * Keeps the running restores in one vector, each entry joining a job, its latest progress and its
 * cancellation token. An entry is added by begin(), changed by update() under the job id, and
 * removed only by end(). Cancelling works by set id and merely signals the token, so the entry
 * stays until the run has wound down. Nothing here refuses a second restore of a set: the caller
 * has to ask activeForSet() or isRunning() before begin().
 */
#include "services/orchestration/restore_registry.h"

#include <algorithm>

namespace corvane {

RestoreJobProgress copyWith(const RestoreJobProgress& p, const RestoreProgressUpdate& u) {
  RestoreJobProgress out = p;
  out.currentItem = u.currentItem;
  // Presence is tested, not the value, so a given 0 does replace the old count. An update with
  // only itemsDone 5 turns 0/5 into 5/5 and leaves bytesTotal as it was.
  if (u.bytesDownloaded) out.bytesDownloaded = *u.bytesDownloaded;
  if (u.bytesTotal) out.bytesTotal = *u.bytesTotal;
  if (u.itemsDone) out.itemsDone = *u.itemsDone;
  if (u.itemsTotal) out.itemsTotal = *u.itemsTotal;
  if (u.transferRateBps) out.transferRateBps = *u.transferRateBps;
  return out;
}

BackupJob RestoreRegistry::begin(const std::string& setId, const std::string& setName, std::int64_t totalBytes,
                                 std::int64_t itemCount, std::optional<CancellationToken> token) {
  ++counter_;
  // Read once, so the id and both start times name the same instant. At epoch 1000 ms the first
  // restore gets "restore-1000-1".
  const SystemTime now = clock_.now();
  const std::string id = "restore-" + std::to_string(epochMillis(now)) + "-" + std::to_string(counter_);
  BackupJob job(BackupJobFields{.id = id,
                                .backupSetId = setId,
                                .backupSetName = setName,
                                .jobType = "restore",
                                .status = "running",
                                .startedAt = IsoTime::local(now),
                                .filesTotal = itemCount});
  RestoreJobProgress progress;
  progress.jobId = id;
  progress.backupSetId = setId;
  progress.backupSetName = setName;
  progress.bytesTotal = totalBytes;
  progress.itemsTotal = itemCount;
  progress.startedAt = IsoTime::local(now);
  entries_.push_back(Entry{job, progress, token ? *token : CancellationToken()});
  return job;
}

// The pointer leads into entries_ and is good only until begin() or end() changes the vector; the
// callers copy what they need at once.
const RestoreRegistry::Entry* RestoreRegistry::find(const std::string& jobId) const {
  for (const Entry& e : entries_)
    if (e.job.id() == jobId) return &e;
  return nullptr;
}

std::optional<CancellationToken> RestoreRegistry::tokenFor(const std::string& jobId) const {
  const Entry* e = find(jobId);
  if (!e) return std::nullopt;
  return e->token;
}

// Walks the entries itself because find() gives a const entry. A report that arrives after end()
// matches nothing and changes nothing.
bool RestoreRegistry::update(const std::string& jobId, const RestoreProgressUpdate& update) {
  for (Entry& e : entries_) {
    if (e.job.id() != jobId) continue;
    e.progress = copyWith(e.progress, update);
    return true;
  }
  return false;
}

std::optional<RestoreJobProgress> RestoreRegistry::progressFor(const std::string& jobId) const {
  const Entry* e = find(jobId);
  if (!e) return std::nullopt;
  return e->progress;
}

std::optional<BackupJob> RestoreRegistry::activeForSet(const std::string& setId) const {
  for (const Entry& e : entries_)
    if (e.job.backupSetId() == setId) return e.job;
  return std::nullopt;
}

std::optional<std::string> RestoreRegistry::cancel(const std::string& setId) {
  for (Entry& e : entries_) {
    if (e.job.backupSetId() != setId) continue;
    // The entry is left in place, so the set still counts as running until end() is called with
    // the job id.
    e.token.cancel();
    return e.job.id();
  }
  return std::nullopt;
}

bool RestoreRegistry::end(const std::string& jobId) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.job.id() == jobId; });
  if (it == entries_.end()) return false;
  // Erasing keeps the remaining entries in the order they began, and a second call for the same id
  // answers false.
  entries_.erase(it);
  return true;
}

std::vector<BackupJob> RestoreRegistry::jobs() const {
  std::vector<BackupJob> out;
  for (const Entry& e : entries_) out.push_back(e.job);
  return out;
}

}  // namespace corvane
