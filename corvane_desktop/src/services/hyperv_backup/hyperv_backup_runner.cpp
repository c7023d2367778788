/*
 * Launches a Hyper-V backup run and translates between its terms and those shared with other
 * backups. The constructor keeps the inputs and run() hands them to a HypervRun, which does the
 * work. The kind to request can be derived from the set's metadata first, and progress reports can
 * be flattened into the general form.
 */
#include "services/hyperv_backup/hyperv_backup_runner.h"

#include "common/errors.h"
#include "services/hyperv_backup/hyperv_run.h"

namespace corvane {

using hyperv_run::HypervRun;

RunnerProgress HypervBackupProgress::toRunnerProgress() const {
  std::string current = vmName;
  if (currentDisk) {
    const std::string& d = *currentDisk;
    // A path holding any backslash is split at its last backslash, otherwise at its last slash, so
    // "D:\VMs\web\disk.vhdx" on VM "web" shows as "web / disk.vhdx". A name with neither separator
    // is shown whole.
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
  // Tests the member because the parameter was moved from above and is null by now.
  if (!backend_) throw InvalidArgumentError("backend", "no destination backend given");
}

RunnerResult HypervBackupRunner::run(BackupKind requested, const CancellationToken& cancelToken,
                                     const std::function<void(const HypervBackupProgress&)>& onProgress) {
  // Local to the call, so it is destroyed when run() returns or throws.
  HypervRun run(userId_, backupSet_, backend_, vms_, maxChainLength_, streamConcurrency_, diskParallelism_, options_,
                cancelToken, onProgress);
  return run.run(requested);
}

BackupKind HypervBackupRunner::requestedKindFor(const BackupSet& set) {
  const std::optional<Json>& meta = set.typeMetadata();
  if (meta && meta->is_object()) {
    auto it = meta->find("backup_kind_schedule");
    // The type check comes first because get<std::string>() throws on a non-string value. The
    // match is exact, so other text or a number means a full.
    if (it != meta->end() && it->is_string() && it->get<std::string>() == "incremental_chain") return BackupKind::incremental;
  }
  return BackupKind::full;
}

}  // namespace corvane
