#pragma once
// HypervRun: one run of HypervBackupRunner, from the set's VMs to the stored
// pack and manifest: the disk pool, the spool, the chain's synthetic full and
// the clean-up. Private to the runner's own files (hyperv_run*.cpp).
#include "services/hyperv_backup/hyperv_backup_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "common/errors.h"
#include "common/time_format.h"
#include "pipeline/streaming_pipeline_worker.h"
#include "runtime/run_log.h"
#include "services/backup/file_manifest.h"
#include "services/backup/previous_manifest.h"
#include "pipeline/stored_chunk.h"
#include "services/catalog/chunk_resolver.h"
#include "services/catalog/damaged_chunks.h"
#include "services/catalog/pack_key_tag.h"
#include "services/catalog/run_manifest_store.h"
#include "services/catalog/run_numbers.h"
#include "services/catalog/run_pack_file.h"
#include "services/catalog/run_pack_store.h"
#include "services/host/powershell.h"
#include "services/host/wait_clock.h"
#include "services/housekeeping/backup_run_start.h"
#include "services/housekeeping/newest_manifest.h"
#include "services/hyperv/hyperv_checkpoint_cleanup.h"
#include "services/hyperv/hyperv_checkpoint_registry.h"
#include "services/hyperv/hyperv_detection_service.h"
#include "services/hyperv_backup/hyperv_read_strategy.h"
#include "services/hyperv_backup/hyperv_set_vms.h"
#include "services/hyperv_backup/hyperv_vss_shadow.h"
#include "services/hyperv_backup/pack_body_handover.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/manifest_encrypt_worker.h"
#include "services/keys/secret_bytes.h"
#include "winhost/host_fs.h"
#include "winhost/process_runner.h"
#include "winhost/ps_quote.h"

namespace corvane::hyperv_run {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

// A disk file's identity for the changed-during-read check.
struct FileStamp {
  std::int64_t size = -1;
  std::int64_t mtimeNs = -1;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const fs::path& file);
bool isDifferencing(const HypervDiskInfo& disk);

class HypervRun {
 public:
  HypervRun(const std::string& userId, const BackupSet& set, std::shared_ptr<BackupBackend> backend,
            std::vector<HypervVmInfo> vms, int cap, int streamConcurrency, int diskParallelism,
            const HypervBackupOptions& options, const CancellationToken& token,
            const std::function<void(const HypervBackupProgress&)>& onProgress)
      : userId_(userId),
        set_(set),
        backend_(std::move(backend)),
        vms_(std::move(vms)),
        cap_(cap),
        streamConcurrency_(std::max(1, streamConcurrency)),
        diskParallelism_(std::max(1, diskParallelism)),
        options_(options),
        token_(token),
        onProgress_(onProgress),
        keys_(options.keys ? *options.keys : EncryptionKeyService::instance()),
        realRunner_(options.hostFs ? *options.hostFs : HostFs()),
        runner_(options.processRunner ? *options.processRunner : realRunner_),
        hostFs_(options.hostFs ? *options.hostFs : ownHostFs_),
        startWall_(std::chrono::system_clock::now()),
        start_(SteadyClock::now()),
        runStartMs_(pinnedRunStartMs().value_or(epochMillis(startWall_))),
        log_(RunLogger::open(set.id())),
        runId_(runStartMs_, log_) {
    shadowContext_.runner = &runner_;
    shadowContext_.hostFs = &hostFs_;
    shadowContext_.clock = options.clock;
    shadowContext_.registryFile = options.shadowRegistry;
    shadowContext_.exposeTimeoutMs = options.exposeTimeoutMs;
    shadowContext_.exposePollMs = options.exposePollMs;
    for (const HypervVmInfo& vm : vms_) {
      totalBytes_ += vm.totalDiskBytes();
      chunkHashes_.emplace_back(vm.disks.size());
      bytesRead_.emplace_back(vm.disks.size());
    }
  }

  RunnerResult run(BackupKind requested);

 private:
  RunnerResult steps(BackupKind requested);
  RunnerResult failureResult(const std::string& message) {
    return RunnerResult{.success = false,
                        .filesProcessed = 0,
                        .bytesUploaded = uploaded_,
                        .manifestKey = "",
                        .startedAt = IsoTime::local(startWall_),
                        .completedAt = IsoTime::localNow(),
                        .files = std::move(reports_),
                        .errorMessage = message,
                        .logPath = log_.path()};
  }
  void report(const std::string& phase, std::size_t vmIndex, std::optional<std::string> disk, std::int64_t processed,
              std::int64_t total, std::int64_t uploaded, std::int64_t rate = 0, std::int64_t remaining = 0) {
    if (!onProgress_) return;
    std::lock_guard<std::recursive_mutex> lock(mu_);
    onProgress_(HypervBackupProgress{phase, vms_[vmIndex].name, static_cast<std::int64_t>(vmIndex),
                                     static_cast<std::int64_t>(vms_.size()), std::move(disk), processed, total,
                                     uploaded, millisecondsSince(start_), rate, remaining});
  }
  void info(const std::string& m) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    log_.info(m);
  }
  void error(const std::string& m) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    log_.error(m);
  }

  fs::path spoolFolder(const std::string& packKey);
  PackWriterIsolateOptions packWriterOptions(const std::string& packKey);
  bool spoolHasRoom(const std::string& packKey, std::string& refusal);

  std::optional<std::string> syntheticFull(const HypervPriorManifest& leaf);
  // What the user does about a VM whose disks are differencing disks.
  std::string checkpointAdvice(const HypervVmInfo& vm);
  // Reads every chunk of one disk's list from the store and checks it
  // against its id, each judged as a restore judges it; returns the disk's
  // size. Raises for a chunk that is missing, unreadable or damaged (a copy
  // that fails its check on a fresh read too is recorded as damaged).
  std::int64_t readStoredDisk(const std::vector<std::string>& ids, AesGcmEncryptor* reader, const std::string& what);
  // Stored in a pack the catalog holds, and not found damaged by this run.
  bool storedSound(const std::string& id);
  // Whether this run failed to read the stored copy of `id`.
  bool unreadable(const std::string& id);
  // One VM, phase by phase; a phase that fails the VM (failVm) returns
  // false or nothing, and the VM ends there.
  void processVm(std::size_t i);
  // The VM's state and disks as Hyper-V describes them now.
  bool refreshVm(std::size_t i);
  // Every disk present, none a differencing disk, at least one.
  bool preflightDisks(std::size_t i);
  std::unique_ptr<HypervReadStrategy> pickStrategy(std::size_t i);
  bool prepareStrategy(std::size_t i, HypervReadStrategy& strategy);
  void disposeStrategy(std::size_t i, HypervReadStrategy& strategy);
  // The disks streamed in turn, or through the disk pool; the first error.
  std::exception_ptr readDisks(std::size_t i, HypervReadStrategy& strategy);
  // A direct read: the VM fails when its state or a disk changed meanwhile.
  void failIfChangedDuringRead(std::size_t i, const std::vector<FileStamp>& before);
  void failVm(std::size_t i, const std::string& message, bool dropDisks);
  // The set's VMs the host no longer has: a failed report each.
  void reportMissingVms(AesGcmEncryptor* reader);
  // After a describe that gave nothing: whether Hyper-V says the VM is gone
  // (with the describe seam, nothing means gone).
  bool vmGone(const std::string& vmId) {
    if (options_.describeVm) return true;
    std::ostringstream diag;
    const bool gone = HypervDetectionService(runner_, diag).vmIsGone(vmId);
    if (!diag.str().empty()) log_.info("describeVm: " + diag.str());
    return gone;
  }
  StreamingBackupResult streamDisk(std::size_t vmIndex, std::size_t diskIndex, const std::string& readPath,
                                   std::int64_t bytesBefore, std::int64_t total, std::int64_t uploadedBefore);
  void diskDone(std::size_t vmIndex, std::size_t diskIndex, const StreamingBackupResult& r);
  void readRctMetadata(const std::string& path);
  void verifyHandedOver();
  std::int64_t storePack();
  std::string writeManifest(const HypervManifestContent& content, const std::optional<SecretBytes>& dataKey);
  void cleanup();

  const std::string& userId_;
  const BackupSet& set_;
  std::shared_ptr<BackupBackend> backend_;
  std::vector<HypervVmInfo> vms_;
  int cap_;
  int streamConcurrency_;
  int diskParallelism_;
  const HypervBackupOptions& options_;
  CancellationToken token_;
  const std::function<void(const HypervBackupProgress&)>& onProgress_;
  EncryptionKeyService& keys_;
  RealProcessRunner realRunner_;
  ProcessRunner& runner_;
  HostFs ownHostFs_;
  const HostFs& hostFs_;
  VssShadowContext shadowContext_;
  std::chrono::system_clock::time_point startWall_;
  SteadyClock::time_point start_;
  std::int64_t runStartMs_;
  RunLogger log_;
  RunNumber runId_;

  std::recursive_mutex mu_;  // everything below, and the log, while disks stream
  std::unique_ptr<StoreLock> storeLock_;
  std::unique_ptr<ChunkResolver> catalog_;
  std::optional<PackKeyTag> tag_;
  std::unique_ptr<PackWriterIsolate> packWriter_;
  std::optional<Bytes> keyBytes_;
  // Chunks this run answered "not stored" for (claimed by a stream) and
  // those actually handed to the pack writer.
  std::unordered_set<std::string> claimed_;
  std::unordered_set<std::string> handedOver_;
  // Stored copies this run found damaged: never deduplicated against.
  std::unordered_set<std::string> unreadable_;
  std::vector<std::vector<std::optional<std::vector<std::string>>>> chunkHashes_;
  std::vector<std::vector<std::optional<std::int64_t>>> bytesRead_;
  std::vector<FileReport> reports_;
  std::vector<bool> vmFailed_;
  std::optional<std::string> firstVmError_;
  // Why the synthetic full this run asked for could not be built (it took
  // a live full instead): said in the result, as a damaged chain's new base is.
  std::optional<std::string> syntheticFailure_;
  // The newest earlier point is under a key this machine no longer holds.
  std::optional<std::string> earlierKeyWarning_;
  BackupKind effective_ = BackupKind::full;
  std::optional<HypervPriorManifest> prior_;
  std::int64_t totalBytes_ = 0;
  std::int64_t processed_ = 0;
  std::int64_t uploaded_ = 0;
};

}  // namespace corvane::hyperv_run
