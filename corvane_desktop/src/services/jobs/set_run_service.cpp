#include "services/jobs/set_run_service.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "common/time_format.h"
#include "models/destination_factory.h"
#include "services/backup/real_backup_runner.h"
#include "services/jobs/job_backends.h"
#include "services/jobs/jobs_log.h"
#include "services/jobs/merged_result.h"
#include "services/keys/encryption_key_service.h"

namespace corvane {

int SetRunResult::failedDestinations() const {
  return static_cast<int>(std::count_if(destinations.begin(), destinations.end(),
                                        [](const DestinationRun& d) { return !d.succeeded(); }));
}

std::int64_t SetRunResult::failedFiles() const {
  std::int64_t failed = 0;
  for (const DestinationRun& d : destinations) failed += d.result.count(FileStatus::failed);
  return failed;
}

RunnerResult runFileBackupDestination(const BackupSet& set, const std::string& userId,
                                      std::shared_ptr<BackupBackend> backend,
                                      const std::function<void(const RunnerProgress&)>& onProgress, int parallelism,
                                      const std::optional<CancellationToken>& cancelToken) {
  if (set.backupType() != "file") {
    throw StateError("no backup runner for backup type \"" + set.backupType() + "\" in this build");
  }
  RealBackupRunner runner(set, userId, std::move(backend));
  return runner.run(onProgress, parallelism, cancelToken);
}

SetRunResult SetRunService::run(const BackupSet& set, const SetRunOptions& options, SetRunObserver* observer) {
  SetRunObserver silent;
  SetRunObserver& obs = observer ? *observer : silent;
  const DestinationRunnerFn runDestination = options.runDestination ? options.runDestination : runFileBackupDestination;
  const BackendBuilderFn buildBackend =
      options.buildBackend ? options.buildBackend
                           : BackendBuilderFn([](const DestinationConfig& d, std::shared_ptr<RateLimiter> limiter) {
                               return buildDestinationBackend(d, std::move(limiter));
                             });
  EncryptionKeyService& keys = options.keys ? *options.keys : EncryptionKeyService::instance();

  const auto runStart = std::chrono::steady_clock::now();
  SetRunResult out;
  const auto& destinations = set.destinations();
  const std::size_t count = destinations.size();
  for (std::size_t i = 0; i < count; ++i) {
    const DestinationConfig& destination = destinations[i];
    DestinationRun run;
    run.index = i;
    if (destination.localPath() && !destination.localPath()->empty()) run.localPath = destination.localPath();

    std::shared_ptr<BackupBackend> backend;
    try {
      // Each destination gets a limiter of its own, so one slow destination
      // does not eat the budget of the next.
      backend = buildBackend(destination, resolveUploadLimiter(set, options.applicationMbps));
    } catch (...) {
      if (options.buildFailureEndsRun) throw;
      run.error = std::current_exception();
      run.backendName = destinationLabel(destination.destination());
      run.label = run.backendName + (run.localPath ? " (" + *run.localPath + ")" : "");
      run.result = failedRunnerResult(run.label + ": " + exceptionWhat(run.error));
      logJobs("SetRunService: destination " + run.label + " of set " + set.id() +
              " not built: " + exceptionWhat(run.error));
      obs.destinationFinished(run);
      out.destinations.push_back(std::move(run));
      continue;
    }
    run.backendName = backend->name();
    run.label = run.backendName + (run.localPath ? " (" + *run.localPath + ")" : "");
    obs.destinationStarting(i, count, run);

    const auto t0 = std::chrono::steady_clock::now();
    try {
      run.result = runDestination(
          set, options.userId, backend, [&obs, i, count](const RunnerProgress& p) { obs.progress(i, count, p); },
          options.parallelism, options.cancelToken);
    } catch (...) {
      run.error = std::current_exception();
      run.result = failedRunnerResult(run.label + ": " + exceptionWhat(run.error));
      logJobs("SetRunService: " + run.label + " failed for set " + set.id() + ": " + exceptionWhat(run.error));
    }
    run.elapsedMs = millisecondsSince(t0);
    obs.destinationFinished(run);

    if (run.succeeded()) {
      GcOptions gc = options.gcOptions;
      // Collection must read encrypted manifests, or it skips the sweep.
      std::shared_ptr<AesGcmEncryptor> encryptor = keys.encryptor();
      if (!gc.encryptor) gc.encryptor = encryptor.get();
      run.cleanup = cleanUp(*backend, set, options.userId, gc);
      obs.cleanupFinished(run, *run.cleanup);
    }
    out.destinations.push_back(std::move(run));
    // A cancelled run stops here: the next runner would only raise again.
    if (options.cancelToken && options.cancelToken->isCancelled()) break;
  }

  std::vector<RunnerResult> results;
  results.reserve(out.destinations.size());
  for (const DestinationRun& d : out.destinations) results.push_back(d.result);
  out.merged = mergeRunnerResults(results);
  out.elapsedMs = millisecondsSince(runStart);
  return out;
}

CleanupReport SetRunService::cleanUp(BackupBackend& backend, const BackupSet& set, const std::string& userId,
                                     const GcOptions& gcOptions) {
  CleanupReport report;
  auto t0 = std::chrono::steady_clock::now();
  try {
    report.prune = RetentionPruner::pruneManifests(backend, retentionCount(set), set.id(), userId);
  } catch (...) {
    report.pruneError = std::current_exception();
    logJobs("SetRunService: retention on " + backend.name() + " for set " + set.id() +
            " raised: " + exceptionWhat(report.pruneError));
  }
  report.pruneMs = millisecondsSince(t0);

  t0 = std::chrono::steady_clock::now();
  try {
    report.gc = ChunkGarbageCollector::sweep(backend, set.id(), userId, gcOptions);
  } catch (...) {
    report.gcError = std::current_exception();
    logJobs("SetRunService: chunk collection on " + backend.name() + " for set " + set.id() +
            " raised: " + exceptionWhat(report.gcError));
  }
  report.gcMs = millisecondsSince(t0);
  return report;
}

std::int64_t SetRunService::retentionCount(const BackupSet& set) {
  const auto& meta = set.typeMetadata();
  if (meta && meta->is_object()) {
    auto it = meta->find("retain_versions");
    if (it != meta->end()) {
      if (it->is_number_integer()) return it->get<std::int64_t>();
      if (it->is_number()) return static_cast<std::int64_t>(std::trunc(it->get<double>()));
    }
  }
  return 30;
}

int SetRunService::fileWorkerParallelism(const std::optional<std::int64_t>& setting, unsigned processors) {
  const std::int64_t p = processors == 0 ? 1 : processors;
  if (!setting) return static_cast<int>(std::max<std::int64_t>(3, p / 2));
  if (*setting > 0) return static_cast<int>(std::min<std::int64_t>(*setting, 2 * p));
  return 1;
}

}  // namespace corvane
