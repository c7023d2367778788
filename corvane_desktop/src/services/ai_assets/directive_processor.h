#pragma once
// DirectiveProcessor: carries out the directives the account backend returns
// with a heartbeat ("pending_directives") and gives one DirectiveResult per
// directive, in input order, for the next heartbeat's "directive_results".
//
//  - "pause_device_backups": every enabled set disabled until now + hours
//    (1..168, default 1); "resume_device_backups": every set with a pause
//    time enabled again; "cancel_restore_job": acknowledged, nothing to do.
//  - "enqueue_restore_job": "file" and "ai_model" snapshots are restored
//    from the vault into a new folder below the local user's restore root
//    (restore_root.h: the destination is a relative name, nothing is written
//    elsewhere, nothing replaced, no link followed), and a notification says
//    where the files went; "ai_vector_db" snapshots are restored into a new
//    index of a stored connection (an existing index is refused); any other
//    snapshot type is acknowledged and its intent kept in a setting.
//
// Directives run one after another; one directive's failure does not stop
// the batch. Built per batch; one thread. A restore holds one chunk in memory
// at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai_adapters/pinecone_adapter.h"
#include "api/backup_api_client.h"
#include "common/bytes.h"
#include "common/time_format.h"
#include "models/backup_set.h"
#include "net/http_transport.h"

namespace corvane {

class LocalDb;
class NotificationsService;

struct DirectiveResult {
  std::string directiveId;
  std::string status;  // "completed", "failed" or "acked"
  std::optional<Json> result;
  std::optional<std::string> errorMessage;

  // {"directive_id", "status", "result" (when given), "error_message" (failures)}.
  Json toJson() const;
};

struct DirectiveProcessorOptions {
  // Vector restores; absent: from the database's settings (pineconeAdapterOptions).
  std::optional<PineconeAdapterOptions> adapterOptions;
  std::shared_ptr<HttpTransport> transport;   // vault downloads; null: the default
  NotificationsService* notifications = nullptr;  // null: the process-wide service
  std::function<SystemTime()> clock;          // null: the system clock
};

class DirectiveProcessor {
 public:
  using ListSets = std::function<std::vector<BackupSet>()>;
  using SaveSet = std::function<void(const BackupSet&)>;

  DirectiveProcessor(LocalDb& db, BackupApiClient& api, std::optional<Bytes> deviceKey, ListSets listSets,
                     SaveSet saveSet, DirectiveProcessorOptions options = {});

  std::vector<DirectiveResult> processAll(const Json& directives);

 private:
  DirectiveResult process(const Json& directive);
  DirectiveResult pauseDeviceBackups(const std::string& id, const Json& payload);
  DirectiveResult resumeDeviceBackups(const std::string& id);
  DirectiveResult enqueueRestoreJob(const std::string& id, const Json& payload);
  DirectiveResult restoreFileSnapshot(const std::string& id, const std::string& snapshotId, const Json& payload);
  DirectiveResult restoreAiModel(const std::string& id, const std::string& snapshotId, const Json& payload);
  DirectiveResult restoreAiVectorDb(const std::string& id, const std::string& snapshotId, const Json& payload);
  void notifyRestored(const std::string& what, std::int64_t files, const std::string& folder);
  SystemTime now() const;

  LocalDb& db_;
  BackupApiClient& api_;
  std::optional<Bytes> deviceKey_;
  ListSets listSets_;
  SaveSet saveSet_;
  DirectiveProcessorOptions options_;
};

}  // namespace corvane
