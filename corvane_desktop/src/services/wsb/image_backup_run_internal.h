#pragma once
// The run behind runImageBackup (image_backup_run.h), shared by its two
// source files: image_backup_run.cpp (prechecks, staging, wbadmin, the tree
// and the streaming) and image_backup_store.cpp (the pack, its index, the
// manifest and the clean-up). Internal to this folder.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <unordered_set>

#include "common/errors.h"
#include "common/time_format.h"
#include "hashing/content_hasher.h"
#include "pipeline/streaming_pipeline_worker.h"
#include "platform/stale_files.h"
#include "runtime/run_log.h"
#include "services/backup/file_manifest.h"
#include "services/backup/previous_manifest.h"
#include "services/catalog/chunk_resolver.h"
#include "services/catalog/pack_key_tag.h"
#include "services/catalog/run_completeness.h"
#include "services/catalog/run_numbers.h"
#include "services/housekeeping/damaged_index_repair.h"
#include "services/housekeeping/store_keys.h"
#include "services/hyperv/hyperv_detection_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/manifest_encrypt_worker.h"
#include "services/keys/secret_bytes.h"
#include "services/wsb/bmr_detection_service.h"
#include "services/wsb/image_backup_run.h"
#include "services/wsb/image_tree_check.h"
#include "services/wsb/image_tree_paths.h"
#include "services/wsb/private_staging.h"
#include "services/wsb/staging_drive.h"
#include "services/wsb/staging_leftovers.h"
#include "services/wsb/wbadmin_output.h"
#include "winhost/host_fs.h"
#include "winhost/process_runner.h"
#include "winhost/windows_tools.h"


namespace corvane::image_backup {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;


class ImageBackupRun {
 public:
  ImageBackupRun(const ImageBackupKind& kind, const BackupSet& set, const std::string& userId,
                 std::shared_ptr<BackupBackend> backend, int streamConcurrency, const ImageBackupOptions& options,
                 const CancellationToken& token, const std::function<void(const ImageBackupProgress&)>& onProgress)
      : kind_(kind),
        set_(set),
        userId_(userId),
        backend_(std::move(backend)),
        streamConcurrency_(std::max(1, streamConcurrency)),
        options_(options),
        token_(token),
        onProgress_(onProgress),
        keys_(options.keys ? *options.keys : EncryptionKeyService::instance()),
        ownHostFs_(),
        hostFs_(options.hostFs ? *options.hostFs : ownHostFs_),
        // Without a runner of the caller's, the run starts real processes
        // over the same drive map as its own file checks.
        ownRunner_(hostFs_),
        runner_(options.processRunner ? *options.processRunner : ownRunner_),
        startWall_(std::chrono::system_clock::now()),
        start_(SteadyClock::now()),
        runStartMs_(pinnedRunStartMs().value_or(epochMillis(startWall_))),
        computer_(wsbComputerName()),
        log_(RunLogger::open(set.id())),
        runId_(runStartMs_, log_) {}

  RunnerResult run();

 private:
  RunnerResult steps();
  void report(const std::string& phase, const std::string& message, std::int64_t fileIndex = 0,
              std::int64_t fileCount = 0, std::int64_t bytesDone = 0, std::int64_t totalBytes = 0,
              std::int64_t uploaded = 0, std::int64_t rate = 0, std::int64_t remaining = 0) {
    if (!onProgress_) return;
    onProgress_(ImageBackupProgress{phase, message, fileIndex, fileCount, bytesDone, totalBytes, uploaded,
                                    millisecondsSince(start_), rate, remaining});
  }
  RunnerResult failureResult(const std::string& message) {
    return RunnerResult{.success = false,
                        .filesProcessed = 0,
                        .bytesUploaded = 0,
                        .manifestKey = "",
                        .startedAt = IsoTime::local(startWall_),
                        .completedAt = IsoTime::localNow(),
                        .files = {},
                        .errorMessage = message,
                        .logPath = log_.path()};
  }
  bool wbadminAvailable();
  bool elevated();
  std::optional<std::string> pickStaging(std::string& refusal);
  std::string runWbadmin(const std::string& drive);
  void adoptTree(const std::string& drive);
  std::vector<ProducedFile> enumerateTree();
  StreamingBackupResult streamFile(const ProducedFile& file, std::int64_t index, std::int64_t count,
                                   std::int64_t bytesBefore, std::int64_t uploadedBefore, std::int64_t total,
                                   ChunkResolver& catalog, const std::optional<Bytes>& key);
  std::int64_t storePack(ChunkResolver& catalog, const PackKeyTag& tag);
  // `run`: whether the run stored everything (run_completeness.h).
  std::string writeManifest(const OrderedJson& files, const std::string& versionId,
                            const std::optional<SecretBytes>& dataKey, const RunCompleteness& run);
  PackWriterIsolateOptions packWriterOptions(const std::string& packKey);
  void cleanup();

  const ImageBackupKind& kind_;
  const BackupSet& set_;
  const std::string& userId_;
  std::shared_ptr<BackupBackend> backend_;
  int streamConcurrency_;
  const ImageBackupOptions& options_;
  CancellationToken token_;
  const std::function<void(const ImageBackupProgress&)>& onProgress_;
  EncryptionKeyService& keys_;
  HostFs ownHostFs_;
  const HostFs& hostFs_;
  RealProcessRunner ownRunner_;
  ProcessRunner& runner_;
  std::chrono::system_clock::time_point startWall_;
  SteadyClock::time_point start_;
  std::int64_t runStartMs_;
  std::string computer_;
  RunLogger log_;

  std::optional<PrivateStaging> staging_;
  // "<V>:\WindowsImageBackup" when this run's wbadmin made it and it was not
  // moved into the private staging folder.
  std::optional<fs::path> rootTree_;
  std::unique_ptr<PackWriterIsolate> packWriter_;
  std::unique_ptr<StoreLock> storeLock_;
  // Chunks this run appended: a chunk repeated in the images is stored once.
  std::unordered_set<std::string> appended_;
  std::vector<FileReport> reports_;
  // The newest earlier point is under a key this machine no longer holds.
  std::optional<std::string> earlierKeyWarning_;
  std::int64_t uploaded_ = 0;  // uploaded bytes of the files streamed so far
  // The number naming the run's pack, index and manifest: its start, moved
  // past the names other runs of the set took (runs that start in one
  // millisecond, here or on another machine, never write over each other).
  RunNumber runId_;
};

}  // namespace corvane::image_backup
