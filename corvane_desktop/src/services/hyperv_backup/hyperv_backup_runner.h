#pragma once
// HypervBackupRunner: one backup run of chosen Hyper-V VMs (a set of type
// "hyperv") to one destination.
//
// Every run reads each disk file whole and streams it through the chunk
// pipeline; only chunks the set has not stored go into the run's one pack.
// Runs form chains (full, then incrementals naming their parent) that differ
// only in their manifests: each manifest lists the whole chunk sequence of
// every disk it read, so any one of them restores on its own. At the chain
// cap the run starts a new chain: with "synthetic_full_on_chain_cap" on it
// first stores the new chain's index-0 entry built from the leaf entry's own
// disk lists (no new data: the leaf's times, every chunk checked present)
// and then captures the VMs live as index 1; with it off the run is a live
// full.
//
// A VM the set names that the host no longer has (options.missingVms) is a
// failed item ("VM "<name>" was not found on this host"); one that vanishes
// while the run works fails alone with "VM "<name>" disappeared during the
// backup". Either way the result is not a success while the VMs found are
// still stored.
//
// Per VM: the state and drives are read again (describeVm) just before the
// read strategy is chosen; a VM with a missing disk file, a differencing
// disk (checkpoints), no disks, or whose state, size or modification time
// changed during a direct read fails alone; the strategy is disposed
// whenever its prepare began; a cancellation stops the disks in flight and
// is waited for before anything is disposed or stored.
//
// Like the file runner, a run holds the set's store lock from before its
// catalog load until its manifest is written, deduplicates only against
// packs of its own key tag (and chunks it handed over itself), stores its
// key marker, builds its pack as a file, names its pack and manifest past
// names other runs took, refuses plaintext into an encrypted set, and
// checks before reading that the pack's folder has room for the VMs' disks.
//
// Threads: run() blocks its caller; up to diskParallelism disk streams run
// on threads of their own, each with its pipeline workers; onProgress is
// called from those threads, one call at a time. Memory: the pipelines'
// blocks and the pack writer's window, whatever the disks' sizes, plus the
// chunk ids of the run's disks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/backup_set.h"
#include "runtime/cancellation.h"
#include "services/catalog/pack_writer_isolate.h"
#include "services/catalog/runner_progress.h"
#include "services/catalog/runner_result.h"
#include "services/housekeeping/store_lock.h"
#include "services/hyperv/hyperv_types.h"
#include "services/hyperv_backup/hyperv_manifest.h"
#include "services/storage/backup_backend.h"

namespace corvane {

class EncryptionKeyService;
class ProcessRunner;
class HostFs;
class WaitClock;

struct HypervBackupProgress {
  std::string phase;  // "snapshot", "uploading", "cleanup", "synthetic-reassemble"
  std::string vmName;
  std::int64_t vmIndex = 0;
  std::int64_t vmCount = 0;
  std::optional<std::string> currentDisk;
  std::int64_t bytesProcessed = 0;
  std::int64_t totalBytes = 0;
  std::int64_t bytesUploaded = 0;
  std::int64_t elapsedMs = 0;
  std::int64_t transferRateBps = 0;
  std::int64_t estimatedRemainingMs = 0;

  // vmIndex → files processed, vmCount → total files; current file is the
  // VM's name, or "<vm> / <disk file>" while a disk is read.
  RunnerProgress toRunnerProgress() const;
};

struct HypervBackupOptions {
  // Null: the process's key service, real child processes, the host's drive
  // map, the system clock.
  EncryptionKeyService* keys = nullptr;
  ProcessRunner* processRunner = nullptr;
  const HostFs* hostFs = nullptr;
  WaitClock* clock = nullptr;
  // A fresh view of one VM by id; empty: HypervDetectionService::describeVm.
  std::function<std::optional<HypervVmInfo>(const std::string& vmId)> describeVm;
  // The id of this run's destination ("local_pc", ...); empty: the set's first.
  std::string destinationId;
  // Names of VMs the set lists that the host no longer has: each is a
  // failed item of the run ("VM "<name>" was not found on this host").
  std::vector<std::string> missingVms;
  // The id of each of missingVms, position by position (none: not known).
  // One whose name is its id (the set has no name for it) is named as the
  // newest of the set's restore points on this destination that lists that
  // id names it.
  std::vector<std::string> missingVmIds;
  // The shadow registry; empty: <machine data>/vss-shadows.json.
  std::filesystem::path shadowRegistry;
  std::int64_t exposeTimeoutMs = 30000;
  std::int64_t exposePollMs = 500;
  PackWriterIsolateOptions packWriter;
  StoreLockOptions storeLock;
};

class HypervBackupRunner {
 public:
  HypervBackupRunner(std::string userId, BackupSet backupSet, std::shared_ptr<BackupBackend> backend,
                     std::vector<HypervVmInfo> vms, int maxChainLength, int streamConcurrency, int diskParallelism,
                     HypervBackupOptions options = {});

  // A result for success, failed VMs, the encryption refusals, a short
  // spool and cancellation; raises every other failure after its clean-up.
  RunnerResult run(BackupKind requested, const CancellationToken& cancelToken = CancellationToken(),
                   const std::function<void(const HypervBackupProgress&)>& onProgress = {});

  // "incremental" when the set's backup_kind_schedule is
  // "incremental_chain", else "full".
  static BackupKind requestedKindFor(const BackupSet& set);

 private:
  std::string userId_;
  BackupSet backupSet_;
  std::shared_ptr<BackupBackend> backend_;
  std::vector<HypervVmInfo> vms_;
  int maxChainLength_;
  int streamConcurrency_;
  int diskParallelism_;
  HypervBackupOptions options_;
};

}  // namespace corvane
