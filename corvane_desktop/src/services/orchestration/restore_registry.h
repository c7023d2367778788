#pragma once
// RestoreRegistry: the restores under way in one process (the
// RestoreOrchestrator's), kept in memory only (no job row, no report), so the
// main window, the tray and the dashboard can show them, a second restore of
// a set can be refused and any page can cancel one. A restore job id is
// "restore-<start epoch ms>-<counter>", the counter counting the restores of
// this process from 1, so two restores begun in one millisecond differ.
//
// Owned by the RestoreOrchestrator; called on its event loop only. Every map
// keeps the order in which the restores began.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/backup_job.h"
#include "runtime/cancellation.h"
#include "services/runtime/clock.h"

namespace corvane {

struct RestoreJobProgress {
  std::string jobId;
  std::string backupSetId;
  std::string backupSetName;
  std::int64_t bytesDownloaded = 0;
  std::int64_t bytesTotal = 0;
  std::int64_t itemsDone = 0;
  std::int64_t itemsTotal = 0;
  std::optional<std::string> currentItem;
  std::int64_t transferRateBps = 0;
  IsoTime startedAt;
};

// The counters a progress update replaces; an absent one keeps its value.
// The current item always takes the value given (none clears it).
struct RestoreProgressUpdate {
  std::optional<std::string> currentItem{};
  std::optional<std::int64_t> bytesDownloaded{};
  std::optional<std::int64_t> bytesTotal{};
  std::optional<std::int64_t> itemsDone{};
  std::optional<std::int64_t> itemsTotal{};
  std::optional<std::int64_t> transferRateBps{};
};

RestoreJobProgress copyWith(const RestoreJobProgress& p, const RestoreProgressUpdate& u);

class RestoreRegistry {
 public:
  explicit RestoreRegistry(const runtime::Clock& clock) : clock_(clock) {}

  // `token`, when given, is the job's cancellation token (the caller keeps a
  // copy); otherwise the job gets a new one.
  BackupJob begin(const std::string& setId, const std::string& setName, std::int64_t totalBytes,
                  std::int64_t itemCount, std::optional<CancellationToken> token = std::nullopt);
  std::optional<CancellationToken> tokenFor(const std::string& jobId) const;
  // False when the id is not registered.
  bool update(const std::string& jobId, const RestoreProgressUpdate& update);
  std::optional<RestoreJobProgress> progressFor(const std::string& jobId) const;
  std::optional<BackupJob> activeForSet(const std::string& setId) const;
  bool isRunning(const std::string& setId) const { return activeForSet(setId).has_value(); }
  // Cancels the first restore of the set; answers its job id, none when the set has none.
  std::optional<std::string> cancel(const std::string& setId);
  // False when the id was not registered.
  bool end(const std::string& jobId);
  std::vector<BackupJob> jobs() const;
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    BackupJob job;
    RestoreJobProgress progress;
    CancellationToken token;
  };
  const Entry* find(const std::string& jobId) const;

  const runtime::Clock& clock_;
  std::vector<Entry> entries_;
  std::int64_t counter_ = 0;
};

}  // namespace corvane
