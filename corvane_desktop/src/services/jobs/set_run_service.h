#pragma once
// SetRunService runs one backup set once: for each destination, in the set's
// order, it builds the destination's backend with its upload limiter, runs
// the runner of the set's backup type (RunnerFactory) on it, and after a
// successful run prunes old restore points (keeping `retain_versions`, 30 by
// default) and collects packs no manifest references on that destination.
// Then it merges the results. A runner that takes every destination at once
// gets all backends in one call, and the clean-up follows per destination.
//
// It is the inner road of the BackupOrchestrator, which every caller (the
// command line, the background runner and the windowed application) runs
// sets through; what they do around a run (job rows, reports, lines on a
// terminal) they do in the orchestrator's hooks and a SetRunObserver.
//
// A backup type without a runner raises StateError "No runner for backup
// type <type>" before anything is built.
//
// Failures:
//  - a runner that raises is a failed destination: its result is a failed
//    RunnerResult whose error names the destination, the exception is kept
//    for the caller, and the next destination still runs;
//  - clean-up never fails a destination: its errors are reported in the
//    CleanupReport (and logged), never raised;
//  - a destination that cannot be built (a folder kind without a path, S3 or
//    Azure without their keys) raises out of run() when
//    `buildFailureEndsRun` is set (the command line's rule: later
//    destinations are not run), else it is a failed destination like any
//    other.
//
// Threads: run() blocks for the whole run; destinations run one after the
// other. Observer calls come from the calling thread, except progress(),
// which comes from the runner's threads, one call at a time.

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/backup_set.h"
#include "runtime/cancellation.h"
#include "services/catalog/runner_progress.h"
#include "services/catalog/runner_result.h"
#include "services/keys/manifest_key_names.h"
#include "services/housekeeping/chunk_garbage_collector.h"
#include "services/housekeeping/retention_pruner.h"
#include "services/housekeeping/set_owner_record.h"
#include "services/jobs/runner_factory.h"
#include "services/storage/backup_backend.h"

namespace corvane {

class EncryptionKeyService;

enum class CleanupStep { prune, collect };

// What the clean-up after one successful destination did.
struct CleanupReport {
  std::optional<PruneResult> prune;      // absent when pruning raised
  std::exception_ptr pruneError;         // set when pruning raised
  std::int64_t pruneMs = 0;
  std::optional<GcResult> gc;            // absent when collection raised or was not allowed
  std::exception_ptr gcError;            // set when collection raised
  std::int64_t gcMs = 0;
  // What the run says of the clean-up beyond the collection's own warnings
  // (restore points that no longer restore whole).
  std::vector<std::string> warnings;
};

// The outcome of one destination of a run.
struct DestinationRun {
  std::size_t index = 0;                  // in the set's destinations
  std::string backendName;                // the backend's display name
  std::optional<std::string> localPath;   // the destination's path, when not empty
  // "<backend name>" or "<backend name> (<local path>)".
  std::string label;
  RunnerResult result;                    // the runner's, or a failed one for a raised run
  std::exception_ptr error;               // the exception the run raised, if it did
  std::int64_t elapsedMs = 0;             // the runner's time, without clean-up
  std::optional<CleanupReport> cleanup;   // only after a successful run

  bool succeeded() const { return !error && result.success; }
};

struct SetRunResult {
  std::vector<DestinationRun> destinations;
  // The destinations' results merged; failed when any destination failed
  // or reported a failed item.
  RunnerResult merged;
  std::int64_t elapsedMs = 0;

  int failedDestinations() const;
  // Files reported failed by every destination's run, summed.
  std::int64_t failedFiles() const;
};

class SetRunObserver {
 public:
  virtual ~SetRunObserver() = default;
  // Before destination i (from 0) of n runs; its backend is built.
  virtual void destinationStarting(std::size_t /*index*/, std::size_t /*count*/, const DestinationRun& /*run*/) {}
  virtual void progress(std::size_t /*index*/, std::size_t /*count*/, const RunnerProgress& /*progress*/) {}
  // After the runner returned or raised, before any clean-up.
  virtual void destinationFinished(const DestinationRun& /*run*/) {}
  // Before each step of the clean-up of a successful destination.
  virtual void cleanupStarting(const DestinationRun& /*run*/, CleanupStep /*step*/) {}
  // After the clean-up of a successful destination.
  virtual void cleanupFinished(const DestinationRun& /*run*/, const CleanupReport& /*report*/) {}
};

// Builds one destination's backend with its limiter; buildDestinationBackend by default.
using BackendBuilderFn = std::function<std::shared_ptr<BackupBackend>(const DestinationConfig& destination,
                                                                      std::shared_ptr<RateLimiter> limiter)>;

struct SetRunOptions {
  // The storage prefix id a set that never stored takes (the settings'
  // storagePrefixId); a set that stored before keeps the one it recorded
  // then (BackupSet::storeUserId), which run() records at the set's first run.
  std::string userId;
  int parallelism = 1;                    // file workers (fileWorkerParallelism)
  std::int64_t applicationMbps = 0;       // the setting bandwidth_limit_mbps
  std::optional<CancellationToken> cancelToken;
  bool buildFailureEndsRun = true;
  // Whose encryptor the collection reads encrypted manifests with; null:
  // EncryptionKeyService::instance().
  EncryptionKeyService* keys = nullptr;
  // The runners by backup type; null: a defaultRunnerFactory() of the run's own.
  const RunnerFactory* runners = nullptr;
  bool performanceMode = false;           // backup_performance_mode is "performance"
  std::any prepared;                      // handed to the runner (RunnerKind::prepare)
  // Asked before each collection; false skips it (the run lost its lease).
  std::function<bool()> mayCollect;
  BackendBuilderFn buildBackend;          // empty: buildDestinationBackend
  // encryptor is filled from `keys`, refsCacheFolder with the default one.
  GcOptions gcOptions;
  // The run's own job row, when one was written before it: no earlier run
  // of the set (destination_presence.h).
  std::optional<std::string> jobId;
  // Asks the account who runs the set, before anything is stored and again
  // before a take-over met by a runner makes the set another device's here:
  // the account decides with the destinations' owner records
  // (decideSetOwner). Empty: the records decide alone (no account).
  AccountOwnerLookFn accountOwner;
  // This installation's id, and its earlier ones, as the caller's database
  // holds them (the ones its pushes name at the account); none: read from
  // the run's own database.
  std::optional<std::string> installation;
  std::set<std::string> installations;
};

class SetRunService {
 public:
  static SetRunResult run(const BackupSet& set, const SetRunOptions& options, SetRunObserver* observer = nullptr);
  // A merged result that succeeded while a destination reported failed
  // items becomes a failure whose message gives their count and the first
  // one ("1 item failed; the first: <path>: <error>"): a run is completed
  // only when nothing of it failed. run() applies it.
  static void failOnFailedItems(SetRunResult& run);

  // Prunes and collects one destination; never raises.
  // `beforeStep` runs before each step; `mayCollect`, when given, is asked
  // before the collection; with `held`, retention keeps the points under an
  // earlier key of this machine's (RetentionPruner); `beforePrune` hears of
  // the manifests retention is about to delete (RetentionPruner::BeforeDelete);
  // `ownPoint` is the manifest the run just stored there, which retention
  // never deletes. Retention proves points readable with the collection's
  // encryptor (or `previousEncryptor`, the key of the points an open
  // rotation has not moved yet), and keeps the chains a SQL Server set's
  // kept points need.
  // `recordedPoints`, asked before each step, gives this machine's record of
  // the points stored there: a step whose listing lacks one deletes nothing.
  static CleanupReport cleanUp(BackupBackend& backend, const BackupSet& set, const std::string& userId,
                               const GcOptions& gcOptions,
                               const std::function<void(CleanupStep)>& beforeStep = {},
                               const std::function<bool()>& mayCollect = {}, const HeldKeyNames* held = nullptr,
                               const RetentionPruner::BeforeDelete& beforePrune = {},
                               const std::optional<std::string>& ownPoint = std::nullopt,
                               AesGcmEncryptor* previousEncryptor = nullptr,
                               const std::function<std::set<std::string>()>& recordedPoints = {});

  // The set with each place it stores in named once: a destination that
  // stores where an earlier one of the set does (storesInSamePlace: one
  // folder spelt twice, "Local PC" and "Network PC" on one path) is left
  // out, and logged. Stored twice there, every run would leave two points
  // and retention would count both. run() applies it; so do the callers
  // that keep the set beside the run's results (a report's destinations
  // follow the results in order).
  static BackupSet oneDestinationPerPlace(const BackupSet& set);

  // The set's type metadata "retain_versions" truncated to an integer; 30
  // when absent or not a number.
  static std::int64_t retentionCount(const BackupSet& set);

  // File workers of a backup: absent -> max(3, processors / 2); above 0 ->
  // min(setting, 2 x processors); 0 or below -> 1.
  static int fileWorkerParallelism(const std::optional<std::int64_t>& setting, unsigned processors);
};

}  // namespace corvane
