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
#include "services/catalog/chunk_resolver.h"
#include "services/catalog/pack_key_tag.h"
#include "services/host/host_fs.h"
#include "services/host/powershell.h"
#include "services/host/process_runner.h"
#include "services/host/ps_quote.h"
#include "services/host/wait_clock.h"
#include "services/hyperv/hyperv_detection_service.h"
#include "services/hyperv_backup/hyperv_read_strategy.h"
#include "services/hyperv_backup/hyperv_set_vms.h"
#include "services/hyperv_backup/pack_body_handover.h"
#include "services/hyperv_backup/hyperv_vss_shadow.h"
#include "services/housekeeping/backup_run_start.h"
#include "services/housekeeping/newest_manifest.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/manifest_encrypt_worker.h"
#include "services/keys/secret_bytes.h"
#include "services/catalog/run_numbers.h"
#include "services/catalog/run_manifest_store.h"
#include "services/catalog/run_pack_file.h"
#include "services/catalog/run_pack_store.h"

namespace corvane {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

namespace {

using SteadyClock = std::chrono::steady_clock;

// A disk file's identity for the changed-during-read check.
struct FileStamp {
  std::int64_t size = -1;
  std::int64_t mtimeNs = -1;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool isDifferencing(const HypervDiskInfo& disk) {
  if (!disk.parentPath.empty()) return true;
  std::string lower = disk.path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.ends_with(".avhdx") || lower.ends_with(".avhd");
}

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
  void processVm(std::size_t i);
  void failVm(std::size_t i, const std::string& message, bool dropDisks);
  // The set's VMs the host no longer has: a failed report each.
  void reportMissingVms();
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
  std::vector<std::vector<std::optional<std::vector<std::string>>>> chunkHashes_;
  std::vector<std::vector<std::optional<std::int64_t>>> bytesRead_;
  std::vector<FileReport> reports_;
  std::vector<bool> vmFailed_;
  std::optional<std::string> firstVmError_;
  BackupKind effective_ = BackupKind::full;
  std::optional<HypervPriorManifest> prior_;
  std::int64_t totalBytes_ = 0;
  std::int64_t processed_ = 0;
  std::int64_t uploaded_ = 0;
};

RunnerResult HypervRun::run(BackupKind requested) {
  std::optional<RunnerResult> result;
  std::exception_ptr failure;
  try {
    result = steps(requested);
  } catch (const BackupCancelledException&) {
    log_.info("run cancelled by user");
    result = failureResult("cancelled by user");
  } catch (const std::exception& e) {
    if (firstVmError_) log_.error("run aborted (first vm error): " + *firstVmError_);
    log_.error(std::string("run aborted: ") + e.what());
    failure = std::current_exception();
  }
  cleanup();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

RunnerResult HypervRun::steps(BackupKind requested) {
  vmFailed_.assign(vms_.size(), false);
  try {
    HypervVssShadow::sweepOrphans(log_, shadowContext_);
  } catch (const std::exception& e) {
    log_.error(std::string("vss: orphan sweep failed: ") + e.what());
  }
  const std::string destinationId = options_.destinationId.empty() ? set_.destinationId() : options_.destinationId;
  log_.phase("start", {{"set_name", set_.name()},
                       {"destination", destinationId},
                       {"vm_count", static_cast<std::int64_t>(vms_.size())},
                       {"total_bytes", totalBytes_},
                       {"requested_kind", backupKindName(requested)}});

  BackupRunKey runKey = takeBackupRunKey(keys_, log_);
  if (runKey.refusal) return failureResult(*runKey.refusal);
  const std::optional<SecretBytes> dataKey = std::move(runKey.dataKey);
  std::unique_ptr<AesGcmEncryptor> reader = dataKey ? createAesGcmEncryptor(dataKey->span()) : nullptr;
  {
    // Only whether the newest manifest is encrypted matters here: a Hyper-V
    // run reads its parent through the prior-manifest lookup below.
    const NewestManifest newest = newestManifestState(*backend_, userId_, set_.id(), log_);
    if (std::optional<std::string> refusal =
            plaintextRefusal(dataKey.has_value(), newest.encrypted, newest.key, backend_->name(), log_)) {
      return failureResult(*refusal);
    }
  }

  // Held from before the catalog load until the manifest is written.
  storeLock_ = holdStoreForBackupRun(*backend_, userId_, set_.id(), std::to_string(runStartMs_), token_, log_, {},
                                     options_.storeLock);
  catalog_ = std::make_unique<ChunkResolver>(backend_, set_.id(), userId_);
  if (dataKey) keyBytes_ = dataKey->copy();
  tag_ = PackKeyTag::forRun(keyBytes_ ? &*keyBytes_ : nullptr);
  catalog_->loadCatalogForBackup(*tag_);
  log_.info("pack_catalog loaded distinct_chunks=" + std::to_string(catalog_->distinctChunkCount()));
  runId_.chooseFree(*backend_, catalog_->packsPrefix(), manifestsPrefixFor(userId_, set_.id()));

  std::string refusal;
  if (!spoolHasRoom(catalog_->packKeyFor(runId_.value()), refusal)) {
    log_.error("precheck failed: " + refusal);
    return failureResult(refusal);
  }
  packWriter_ = PackWriterIsolate::spawn(packWriterOptions(catalog_->packKeyFor(runId_.value())));

  // The effective kind and the entry this run continues.
  effective_ = BackupKind::full;
  if (requested == BackupKind::incremental) {
    std::optional<HypervPriorManifest> prior;
    try {
      prior = loadPriorHypervManifest(*backend_, userId_, set_.id(), reader.get());
    } catch (const std::exception& e) {
      log_.error(std::string("prior-manifest lookup failed: ") + e.what());
    }
    if (!prior) {
      log_.info("incremental requested but no prior manifest found — falling back to full");
    } else if (prior->chainIndex + 1 < cap_) {
      effective_ = BackupKind::incremental;
      prior_ = prior;
    } else if (!syntheticFullEnabled(set_)) {
      log_.info("chain length " + std::to_string(prior->chainIndex + 1) + " >= cap " + std::to_string(cap_) +
                " — starting a new chain with a live full");
    } else {
      log_.info("incremental requested but chain length " + std::to_string(prior->chainIndex + 1) + " >= cap " +
                std::to_string(cap_) + " — promoting to synthetic full (new chain from the leaf's own disk lists)");
      if (std::optional<std::string> key = syntheticFull(*prior)) {
        effective_ = BackupKind::incremental;
        prior_ = HypervPriorManifest{*key, 0};
      } else {
        log_.info("synthetic full failed to resolve chain — falling back to live-VHDX full");
      }
    }
  }
  log_.info(std::string("effective_kind=") + backupKindName(effective_) +
            " parent=" + (prior_ ? prior_->manifestKey : std::string("(none)")) +
            " chain_index=" + std::to_string(prior_ ? prior_->chainIndex + 1 : 0) + " no_checkpoint=true");

  reportMissingVms();
  for (std::size_t i = 0; i < vms_.size(); ++i) processVm(i);

  verifyHandedOver();
  // What reached the destination: the pack (every chunk body handed over,
  // already counted while the disks were read) and its index, once.
  uploaded_ = storePack();
  storeLock_->verifyHeld();
  HypervManifestContent content{.kind = effective_,
                                .prior = prior_,
                                .setId = set_.id(),
                                .setName = set_.name(),
                                .userId = userId_,
                                .startedAt = localIsoString(startWall_),
                                .completedAt = localIsoString(std::chrono::system_clock::now()),
                                .destinationId = destinationId,
                                .vms = vms_,
                                .chunkHashes = chunkHashes_,
                                .bytesRead = bytesRead_,
                                .files = reports_};
  const std::string manifestKey = writeManifest(content, dataKey);
  storeLock_->release();
  log_.phase("done", {{"vms_processed", static_cast<std::int64_t>(vms_.size())},
                      {"bytes_uploaded", uploaded_},
                      {"kind", backupKindName(effective_)}});
  const bool failed = std::any_of(reports_.begin(), reports_.end(),
                                  [](const FileReport& r) { return r.status == FileStatus::failed; });
  return RunnerResult{.success = !failed,
                      .filesProcessed = static_cast<std::int64_t>(vms_.size()),
                      .bytesUploaded = uploaded_,
                      .manifestKey = manifestKey,
                      .startedAt = IsoTime::local(startWall_),
                      .completedAt = IsoTime::localNow(),
                      .files = std::move(reports_),
                      .errorMessage = firstVmError_,
                      .logPath = log_.path()};
}

fs::path HypervRun::spoolFolder(const std::string& packKey) {
  if (!options_.packWriter.writer.packFile.empty()) return fs::path(options_.packWriter.writer.packFile).parent_path();
  if (std::optional<fs::path> staged = backend_->stagingPathFor(packKey)) return staged->parent_path();
  return options_.packWriter.writer.spoolFolder.empty() ? fs::temp_directory_path()
                                                        : fs::path(options_.packWriter.writer.spoolFolder);
}

bool HypervRun::spoolHasRoom(const std::string& packKey, std::string& refusal) {
  // Worst case every chunk is new and incompressible: the pack is as large
  // as the disks.
  const fs::path folder = spoolFolder(packKey);
  std::optional<std::uint64_t> free;
  try {
    free = hostFs_.freeBytes(folder.string());
  } catch (const std::exception& e) {
    log_.error("spool free space unknown for " + folder.string() + ": " + e.what());
  }
  log_.info("spool_check folder=" + folder.string() + " free_bytes=" + (free ? std::to_string(*free) : "unknown") +
            " needed_bytes=" + std::to_string(totalBytes_));
  if (!free || static_cast<std::int64_t>(*free) >= totalBytes_) return true;
  refusal = "Not enough free space to build this backup's pack in " + folder.string() + ": " + std::to_string(*free) +
            " bytes free, up to " + std::to_string(totalBytes_) +
            " bytes needed for the VMs' disks. Free up space there and re-run; nothing was stored.";
  return false;
}

PackWriterIsolateOptions HypervRun::packWriterOptions(const std::string& packKey) {
  return withRunPackFile(options_.packWriter, *backend_, packKey, runStartMs_);
}

void HypervRun::failVm(std::size_t i, const std::string& message, bool dropDisks) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const HypervVmInfo& vm = vms_[i];
  log_.error("vm failed: " + vm.name + ": " + message);
  vmFailed_[i] = true;
  if (dropDisks) {
    for (auto& h : chunkHashes_[i]) h.reset();
    for (auto& b : bytesRead_[i]) b.reset();
  }
  reports_.push_back(
      FileReport{vm.name, vm.totalDiskBytes(), IsoTime::localNow(), std::nullopt, FileStatus::failed, message});
  if (!firstVmError_) firstVmError_ = vm.name + ": " + message;
}

void HypervRun::reportMissingVms() {
  for (const std::string& name : options_.missingVms) {
    const std::string message = vmNotFoundMessage(name);
    log_.error("vm failed: " + name + ": " + message);
    reports_.push_back(FileReport{name, 0, IsoTime::localNow(), std::nullopt, FileStatus::failed, message});
    if (!firstVmError_) firstVmError_ = message;
  }
}

void HypervRun::processVm(std::size_t i) {
  token_.throwIfCancelled();
  const HypervVmInfo enumerated = vms_[i];
  log_.phase("vm", {{"name", enumerated.name},
                    {"index", static_cast<std::int64_t>(i + 1)},
                    {"of", static_cast<std::int64_t>(vms_.size())},
                    {"disks", static_cast<std::int64_t>(enumerated.disks.size())},
                    {"kind", backupKindName(effective_)}});
  // The state and drives as they are now, not as enumerated at job start.
  std::optional<HypervVmInfo> fresh;
  try {
    if (options_.describeVm) {
      fresh = options_.describeVm(enumerated.id);
    } else {
      std::ostringstream diag;
      HypervDetectionService detection(runner_, diag);
      fresh = detection.describeVm(enumerated.id);
      if (!diag.str().empty()) log_.info("describeVm: " + diag.str());
    }
  } catch (const std::exception& e) {
    log_.error(std::string("describeVm failed: ") + e.what());
  }
  if (!fresh) {
    failVm(i, vmGone(enumerated.id) ? vmDisappearedMessage(enumerated.name)
                                    : "Hyper-V could not describe the VM (the run log has its answer); retry the backup",
           false);
    return;
  }
  HypervVmInfo& vm = vms_[i];
  vm.state = fresh->state;
  vm.disks = fresh->disks;
  chunkHashes_[i].assign(vm.disks.size(), std::nullopt);
  bytesRead_[i].assign(vm.disks.size(), std::nullopt);

  for (const HypervDiskInfo& disk : vm.disks) {
    bool present = false;
    try {
      present = fs::is_regular_file(hostFs_.map(disk.path));
    } catch (const std::exception&) {
      present = false;
    }
    if (!present) {
      const std::string m =
          "VM disk chain is broken: file referenced by Hyper-V metadata does not exist on disk: " + disk.path +
          ". Repair via Hyper-V Manager → VM Settings → Hard Drive (or detach + re-attach the base VHDX), then retry.";
      log_.error("preflight: " + m);
      failVm(i, m, false);
      return;
    }
  }
  for (const HypervDiskInfo& disk : vm.disks) {
    if (isDifferencing(disk)) {
      failVm(i,
             "the VM has checkpoints: its disk " + disk.path +
                 " is a differencing disk that holds only the changes since its parent" +
                 (disk.parentPath.empty() ? std::string() : " " + disk.parentPath) +
                 ", which alone would never restore. Apply or delete the VM's checkpoints and retry.",
             false);
      return;
    }
  }
  if (vm.disks.empty()) {
    failVm(i, "the VM has no virtual hard disks to back up", false);
    return;
  }
  const HypervPowerState power = powerStateOf(vm.state);
  std::unique_ptr<HypervReadStrategy> strategy;
  try {
    strategy = pickReadStrategy(log_, power, vm, shadowContext_);
  } catch (const HypervReadStrategyRefused& r) {
    log_.error("vm=" + vm.name + " read strategy refused: " + r.message());
    failVm(i, r.message(), false);
    return;
  }
  report("snapshot", i, std::nullopt, processed_, totalBytes_, uploaded_);
  log_.phase("read-strategy", {{"vm", vm.name}, {"state", toString(power)}, {"strategy", strategy->name()}});
  const bool direct = std::string(strategy->name()) == "direct";
  std::vector<FileStamp> before;
  for (const HypervDiskInfo& disk : vm.disks) before.push_back(stampOf(hostFs_.map(disk.path)));

  auto dispose = [&] {
    report("cleanup", i, std::nullopt, processed_, totalBytes_, uploaded_);
    log_.phase("strategy-dispose", {{"vm", vm.name}, {"strategy", strategy->name()}});
    try {
      strategy->dispose();
    } catch (const std::exception& e) {
      log_.error("strategy.dispose threw for " + vm.name + ": " + e.what());
    }
  };
  try {
    strategy->prepare();
  } catch (const HypervReadStrategyRefused& r) {
    log_.error("vm=" + vm.name + " strategy prepare refused: " + r.message());
    dispose();
    failVm(i, r.message(), false);
    return;
  } catch (const std::exception& e) {
    dispose();
    failVm(i, e.what(), false);
    return;
  }

  const std::size_t n = vm.disks.size();
  const std::size_t p = std::clamp<std::size_t>(static_cast<std::size_t>(diskParallelism_), 1, n);
  std::exception_ptr firstError;
  if (p < 2) {
    for (std::size_t d = 0; d < n && !firstError; ++d) {
      const HypervDiskInfo& disk = vm.disks[d];
      try {
        token_.throwIfCancelled();
        report("uploading", i, disk.path, processed_, totalBytes_, uploaded_);
        log_.phase("chunk", {{"vm", vm.name}, {"disk", disk.fileName()}, {"size_bytes", disk.sizeBytes},
                             {"kind", backupKindName(effective_)}});
        const StreamingBackupResult r = streamDisk(i, d, strategy->pathFor(disk), processed_, totalBytes_, uploaded_);
        diskDone(i, d, r);
      } catch (const std::exception& e) {
        error("disk failed vm=" + vm.name + " disk=" + disk.fileName() + ": " + e.what());
        firstError = std::current_exception();
      }
    }
  } else {
    // The disk pool: up to p disks at once; the first error (or a
    // cancellation) stops new starts, and every started disk is waited for
    // before the strategy is disposed.
    std::atomic<std::size_t> next{0};
    std::mutex errorMu;
    auto worker = [&] {
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(errorMu);
          if (firstError) return;
          if (token_.isCancelled()) {
            firstError = std::make_exception_ptr(BackupCancelledException("Backup cancelled by user"));
            return;
          }
        }
        const std::size_t d = next++;
        if (d >= n) return;
        const HypervDiskInfo& disk = vm.disks[d];
        try {
          {
            std::lock_guard<std::recursive_mutex> lock(mu_);
            log_.phase("chunk", {{"vm", vm.name}, {"disk", disk.fileName()}, {"size_bytes", disk.sizeBytes},
                                 {"kind", backupKindName(effective_)}});
          }
          const StreamingBackupResult r = streamDisk(i, d, strategy->pathFor(disk), 0, disk.sizeBytes, 0);
          diskDone(i, d, r);
        } catch (const std::exception& e) {
          error("disk failed vm=" + vm.name + " disk=" + disk.fileName() + ": " + e.what());
          std::lock_guard<std::mutex> lock(errorMu);
          if (!firstError) firstError = std::current_exception();
        }
      }
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < p; ++t) threads.emplace_back(worker);
    for (std::thread& t : threads) t.join();
  }
  dispose();
  if (firstError) {
    try {
      std::rethrow_exception(firstError);
    } catch (const std::exception& e) {
      failVm(i, e.what(), false);
    }
    return;
  }
  if (direct) {
    // A stopped VM that started, or a disk written, while it was read gives
    // a mixed image: fail the VM rather than store it.
    std::optional<HypervVmInfo> after;
    try {
      if (options_.describeVm) {
        after = options_.describeVm(vm.id);
      } else {
        std::ostringstream diag;
        after = HypervDetectionService(runner_, diag).describeVm(vm.id);
      }
    } catch (const std::exception&) {
    }
    if (!after && vmGone(vm.id)) {
      failVm(i, vmDisappearedMessage(vm.name) + "; nothing of it was kept", true);
      return;
    }
    std::string changed;
    if (!after || after->state != vm.state) {
      changed = "its state changed from " + vm.state + " to " + (after ? after->state : std::string("(unknown)"));
    }
    for (std::size_t d = 0; d < n && changed.empty(); ++d) {
      if (stampOf(hostFs_.map(vm.disks[d].path)) != before[d]) {
        changed = "its disk " + vm.disks[d].path + " changed size or modification time";
      }
    }
    if (!changed.empty()) {
      failVm(i, "the VM changed while its disks were read (" + changed + "); nothing of it was kept. Retry the backup.",
             true);
    }
  }
}

StreamingBackupResult HypervRun::streamDisk(std::size_t vmIndex, std::size_t diskIndex, const std::string& readPath,
                                            std::int64_t bytesBefore, std::int64_t total, std::int64_t uploadedBefore) {
  const HypervVmInfo& vm = vms_[vmIndex];
  const HypervDiskInfo& disk = vm.disks[diskIndex];
  const fs::path local = hostFs_.map(readPath);
  std::error_code ec;
  if (!fs::is_regular_file(local, ec)) throw StateError("VHD source file not found: " + readPath);
  readRctMetadata(readPath);
  const auto length = static_cast<std::int64_t>(fs::file_size(local, ec));
  if (ec) throw StateError("cannot read the size of " + readPath + ": " + ec.message());
  StreamingWorkerRequest request;
  request.cancelSignal = token_;
  request.filePath = local.string();
  request.fileSize = length;
  request.keyBytes = keyBytes_;
  request.maxConcurrentUploads = streamConcurrency_;
  request.chunkExists = [this](const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (catalog_->contains(id)) {
      log_.chunk(id, 0, true);
      return true;
    }
    // A chunk another disk (or this one) of the run already claimed goes
    // into the pack once; verifyHandedOver() checks that it got there.
    return !claimed_.insert(id).second;
  };
  request.upload = [this](const std::string& id, Bytes stored) {
    const Bytes raw = fromHex(id);
    const auto size = static_cast<std::int64_t>(stored.size());
    // Most bodies go to the pack writer's thread, which writes them to the
    // pack file in bursts; only the largest are written here, into a slot.
    handBodyToPack(*packWriter_, raw, std::move(stored), size);
    std::lock_guard<std::recursive_mutex> lock(mu_);
    handedOver_.insert(id);
  };
  request.progress = [&, this](std::int64_t done, std::int64_t) {
    const std::int64_t a = bytesBefore + done;
    const std::int64_t elapsed = millisecondsSince(start_);
    const std::int64_t rate =
        elapsed <= 0 ? 0 : static_cast<std::int64_t>(std::llround(static_cast<double>(a) * 1000.0 / static_cast<double>(elapsed)));
    const std::int64_t remaining = rate <= 0 ? 0 : (total - a) * 1000 / rate;
    report("uploading", vmIndex, disk.path, a, total, uploadedBefore, rate, remaining);
  };
  return processStreamIsolated(std::move(request));
}

void HypervRun::diskDone(std::size_t vmIndex, std::size_t diskIndex, const StreamingBackupResult& r) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const HypervVmInfo& vm = vms_[vmIndex];
  const HypervDiskInfo& disk = vm.disks[diskIndex];
  uploaded_ += r.uploadedBytes;
  processed_ += disk.sizeBytes;
  chunkHashes_[vmIndex][diskIndex] = r.chunkHashes;
  bytesRead_[vmIndex][diskIndex] = r.originalSize;
  const std::string rel = vm.name + "/" + disk.fileName();
  reports_.push_back(FileReport{rel, r.originalSize, IsoTime::localNow(),
                                r.chunkHashes.empty() ? std::nullopt : std::optional<std::string>(r.chunkHashes[0]),
                                r.newChunkCount > 0 ? FileStatus::modified : FileStatus::unchanged});
  log_.info("disk_done vm=" + vm.name + " disk=" + disk.fileName() + " kind=" + backupKindName(effective_) +
            " chunks=" + std::to_string(r.chunkCount) + " new=" + std::to_string(r.newChunkCount) +
            " deduped=" + std::to_string(r.dedupedChunkCount) + " uploaded_bytes=" + std::to_string(r.uploadedBytes));
}

void HypervRun::readRctMetadata(const std::string& path) {
  const std::string script = "Get-VHD -Path " + psQuote(path) +
                             " -ErrorAction Stop | Select-Object Path, VhdFormat, VhdType, Size, FileSize, MinimumSize, "
                             "ParentPath, FragmentationPercentage, Attached, DiskIdentifier, NumberOfSnapshots | "
                             "ConvertTo-Json -Depth 2";
  try {
    const ProcessResult r = runner_.run(powerShellRequest(script));
    if (!r.started()) throw StateError(*r.startError);
    if (r.exitCode != 0) {
      info("rct_metadata_unavailable path=" + path + " exit=" + std::to_string(r.exitCode));
      return;
    }
    const std::string out = trimmed(r.out);
    if (out.empty()) return;
    Json o = Json::parse(out);
    if (!o.is_object()) return;
    std::lock_guard<std::recursive_mutex> lock(mu_);
    auto num = [&](const char* k) -> PhaseValue {
      return o.contains(k) && o[k].is_number() ? PhaseValue(o[k].get<std::int64_t>()) : PhaseValue(nullptr);
    };
    log_.phase("rct_metadata", {{"path", path},
                                {"vhd_type", num("VhdType")},
                                {"size_bytes", num("Size")},
                                {"file_size_bytes", num("FileSize")},
                                {"parent_path", o.value("ParentPath", std::string())},
                                {"snapshots", num("NumberOfSnapshots")},
                                {"fragmentation_pct", num("FragmentationPercentage")}});
  } catch (const std::exception& e) {
    info("rct_metadata_query_failed path=" + path + " error=" + e.what());
  }
}

void HypervRun::verifyHandedOver() {
  // A chunk claimed by a disk stream that failed before handing it over is
  // not in the pack: a VM whose lists name such a chunk is failed.
  for (std::size_t i = 0; i < vms_.size(); ++i) {
    if (vmFailed_[i]) continue;
    for (std::size_t d = 0; d < chunkHashes_[i].size(); ++d) {
      if (!chunkHashes_[i][d]) continue;
      for (const std::string& id : *chunkHashes_[i][d]) {
        if (catalog_->contains(id) || handedOver_.count(id)) continue;
        failVm(i, "chunk " + id + " of " + vms_[i].disks[d].path + " was not stored (the disk that first read it failed)",
               true);
        d = chunkHashes_[i].size();
        break;
      }
    }
  }
}

std::int64_t HypervRun::storePack() {
  return storeRunPack({.writer = *packWriter_,
                       .catalog = *catalog_,
                       .backend = *backend_,
                       .tag = *tag_,
                       .number = runId_,
                       .log = log_,
                       .wording = {.idxTaken = "; the pack was removed"}});
}

std::string HypervRun::writeManifest(const HypervManifestContent& content, const std::optional<SecretBytes>& dataKey) {
  const OrderedJson m = buildHypervManifest(content);
  std::optional<KdfParams> kdf;
  std::optional<Bytes> key, wrapped;
  if (dataKey) {
    kdf = keys_.kdfParams();
    if (!kdf) throw StateError("manifest encrypt requested without kdf_params");
    key = dataKey->copy();
    wrapped = keys_.masterKeyEnvelope();
  }
  Bytes bytes = encodeManifestIsolated(Json::parse(m.dump()), kdf, key, wrapped);
  if (key) secureZero(*key);
  return storeRunManifest(
      {.number = runId_,
       .log = log_,
       .keyFor = [this](std::int64_t n) { return manifestKeyFor(userId_, set_.id(), n); },
       .create = [&](const std::string& key) { return backend_->create(key, bytes); },
       .sizeBytes = static_cast<std::int64_t>(bytes.size()),
       .beforeAttempt =
           [&](const std::string& key) {
             log_.phase("manifest", {{"key", key},
                                     {"vms", static_cast<std::int64_t>(content.vms.size())},
                                     {"kind", backupKindName(content.kind)},
                                     {"chain_index", m["chain_index"].get<std::int64_t>()},
                                     {"parent", content.prior ? content.prior->manifestKey : std::string()}});
           }});
}

std::optional<std::string> HypervRun::syntheticFull(const HypervPriorManifest& leaf) {
  log_.phase("synthetic-full-start", {{"leaf_manifest", leaf.manifestKey}, {"leaf_chain_index", leaf.chainIndex}});
  std::unique_ptr<AesGcmEncryptor> reader = keyBytes_ ? createAesGcmEncryptor(*keyBytes_) : nullptr;
  // Every entry lists its disks whole, so the leaf alone is the new full:
  // no walk back to the old chain's full (which retention may have pruned).
  Json m;
  try {
    std::optional<Bytes> bytes = backend_->get(leaf.manifestKey);
    if (!bytes) throw StateError("the leaf entry " + leaf.manifestKey + " is missing from the backend");
    m = Json::parse(bytes->begin(), bytes->end());
    if (m.contains("manifest_body_encryption") && !m["manifest_body_encryption"].is_null()) {
      if (!reader) throw StateError("the leaf entry " + leaf.manifestKey + " is encrypted and this run holds no key");
      m = resolveManifestBody(m, reader.get());
    }
    if (!m.is_object() || m.value("type", std::string()) != "hyperv") {
      throw StateError("the leaf entry " + leaf.manifestKey + " is not a hyperv manifest");
    }
    log_.info("synthetic_full_leaf key=" + leaf.manifestKey + " chain_index=" + std::to_string(leaf.chainIndex));
  } catch (const std::exception& e) {
    log_.error(std::string("synthetic-full leaf read failed: ") + e.what());
    return std::nullopt;
  }
  // The leaf lists every disk whole: its lists are the new chain's full as
  // of the leaf's own time. Every VM of this run must be in it, complete,
  // with every chunk present.
  HypervManifestContent content{.kind = BackupKind::full,
                                .prior = std::nullopt,
                                .setId = set_.id(),
                                .setName = set_.name(),
                                .userId = userId_,
                                .startedAt = m.value("started_at", std::string()),
                                .completedAt = m.value("completed_at", std::string()),
                                .destinationId = m.value("destination_id", set_.destinationId()),
                                .vms = {},
                                .chunkHashes = {},
                                .bytesRead = {},
                                .files = {}};
  try {
    const Json leafVms = m.value("vms", Json::array());
    for (std::size_t i = 0; i < vms_.size(); ++i) {
      report("synthetic-reassemble", i, std::nullopt, 0, totalBytes_, 0);
      const Json* found = nullptr;
      for (const Json& v : leafVms) {
        if (v.value("id", std::string()) == vms_[i].id) found = &v;
      }
      if (!found) throw StateError("VM " + vms_[i].name + " is not in the leaf entry " + leaf.manifestKey);
      HypervVmInfo vm = vms_[i];
      vm.state = found->value("state_at_backup", vm.state);
      vm.disks.clear();
      std::vector<std::optional<std::vector<std::string>>> hashes;
      std::vector<std::optional<std::int64_t>> sizes;
      for (const Json& d : found->value("disks", Json::array())) {
        const std::vector<std::string> list = d.value("chunk_hashes", std::vector<std::string>{});
        if (list.empty() || static_cast<std::int64_t>(list.size()) != d.value("chunk_count", std::int64_t{-1})) {
          throw StateError("disk " + d.value("path", std::string()) + " of " + vm.name + " has no complete chunk list in " +
                           leaf.manifestKey);
        }
        for (const std::string& id : list) {
          if (!catalog_->contains(id)) throw StateError("chunk " + id + " of the leaf entry is not in the set's packs");
        }
        HypervDiskInfo disk;
        disk.path = d.value("path", std::string());
        disk.sizeBytes = d.value("size_bytes", std::int64_t{0});
        disk.maxSizeBytes = d.value("max_size_bytes", std::int64_t{0});
        const std::string controller = d.value("controller", std::string("SCSI:0:0"));
        const auto c1 = controller.find(':'), c2 = controller.rfind(':');
        disk.controllerType = controller.substr(0, c1);
        if (c1 != std::string::npos && c2 != c1) {
          disk.controllerNumber = std::stoi(controller.substr(c1 + 1, c2 - c1 - 1));
          disk.controllerLocation = std::stoi(controller.substr(c2 + 1));
        }
        vm.disks.push_back(disk);
        hashes.emplace_back(list);
        sizes.emplace_back(disk.sizeBytes);
        content.files.push_back(FileReport{vm.name + "/" + disk.fileName(), disk.sizeBytes, IsoTime::localNow(),
                                           list.front(), FileStatus::unchanged});
        log_.info("synthetic_disk_done vm=" + vm.name + " disk=" + disk.fileName() +
                  " chunks=" + std::to_string(list.size()) + " new=0 deduped=" + std::to_string(list.size()) +
                  " uploaded_bytes=0");
      }
      if (vm.disks.empty()) throw StateError("VM " + vm.name + " has no disks in " + leaf.manifestKey);
      content.vms.push_back(vm);
      content.chunkHashes.push_back(std::move(hashes));
      content.bytesRead.push_back(std::move(sizes));
    }
  } catch (const std::exception& e) {
    log_.error(std::string("synthetic-full reassembly/restream failed: ") + e.what());
    return std::nullopt;
  }
  std::optional<SecretBytes> dataKey;
  if (keyBytes_) dataKey = SecretBytes(Bytes(*keyBytes_));
  const std::string key = writeManifest(content, dataKey);
  runId_.skipTaken();
  log_.phase("synthetic-full-done", {{"manifest", key}, {"bytes_processed", std::int64_t{0}}, {"bytes_uploaded", std::int64_t{0}}});
  log_.info("synthetic full " + key + " starts a new chain from " + leaf.manifestKey +
            ": it captured no new data (its times are the leaf's); the VMs are captured live next as chain index 1");
  return key;
}

void HypervRun::cleanup() {
  if (packWriter_) {
    try {
      packWriter_->shutdown();
    } catch (const std::exception& e) {
      log_.error(std::string("pack writer shutdown failed: ") + e.what());
    }
  }
  if (storeLock_) storeLock_->release();
  if (keyBytes_) secureZero(*keyBytes_);
  log_.close();
}

}  // namespace

RunnerProgress HypervBackupProgress::toRunnerProgress() const {
  std::string current = vmName;
  if (currentDisk) {
    const std::string& d = *currentDisk;
    const auto slash = d.find('\\') != std::string::npos ? d.find_last_of('\\') : d.find_last_of('/');
    current = vmName + " / " + (slash == std::string::npos ? d : d.substr(slash + 1));
  }
  return RunnerProgress{.phase = phase,
                        .filesProcessed = vmIndex,
                        .totalFiles = vmCount,
                        .bytesProcessed = bytesProcessed,
                        .totalBytes = totalBytes,
                        .bytesUploaded = bytesUploaded,
                        .elapsedMs = elapsedMs,
                        .speed = transferRateBps,
                        .etaMs = estimatedRemainingMs,
                        .currentFile = current};
}

HypervBackupRunner::HypervBackupRunner(std::string userId, BackupSet backupSet, std::shared_ptr<BackupBackend> backend,
                                       std::vector<HypervVmInfo> vms, int maxChainLength, int streamConcurrency,
                                       int diskParallelism, HypervBackupOptions options)
    : userId_(std::move(userId)),
      backupSet_(std::move(backupSet)),
      backend_(std::move(backend)),
      vms_(std::move(vms)),
      maxChainLength_(maxChainLength),
      streamConcurrency_(streamConcurrency),
      diskParallelism_(diskParallelism),
      options_(std::move(options)) {
  if (!backend_) throw InvalidArgumentError("backend", "no destination backend given");
}

RunnerResult HypervBackupRunner::run(BackupKind requested, const CancellationToken& cancelToken,
                                     const std::function<void(const HypervBackupProgress&)>& onProgress) {
  HypervRun run(userId_, backupSet_, backend_, vms_, maxChainLength_, streamConcurrency_, diskParallelism_, options_,
                cancelToken, onProgress);
  return run.run(requested);
}

BackupKind HypervBackupRunner::requestedKindFor(const BackupSet& set) {
  const std::optional<Json>& meta = set.typeMetadata();
  if (meta && meta->is_object()) {
    auto it = meta->find("backup_kind_schedule");
    if (it != meta->end() && it->is_string() && it->get<std::string>() == "incremental_chain") return BackupKind::incremental;
  }
  return BackupKind::full;
}

}  // namespace corvane
