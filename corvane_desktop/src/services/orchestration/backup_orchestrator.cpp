/*
 * Runs backup sets from the start request to the final notice, keeping the live job, its database
 * row and the hooks in step. runBackup() reserves the set, a database task takes the lease and
 * adds the row, started() makes the run live, and execute() does the work on a blocking worker.
 * What the worker reports is posted to the loop, where the live job changes. Each run then passes
 * through finishRun(), finishFailure() or finishRefused(), which record the end, release the
 * lease, take the run out of active_ and hand the outcome to ended().
 */
#include "services/orchestration/backup_orchestrator.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/errors.h"
#include "services/jobs/merged_result.h"
#include "services/orchestration/job_tracking.h"
#include "services/orchestration/orchestration_log.h"
#include "services/orchestration/report_submission.h"
#include "services/orchestration/run_lease.h"

namespace corvane {

namespace {

// The count of a finished run's notice: for a file backup, the files whose
// content this run stored (new or changed), with the unchanged ones beside
// them, so that a run which stored nothing does not say it uploaded files;
// for the other types, the items backed up. Each destination holds the same
// files: the largest count of one destination is the run's.
std::string successCount(const RunnerResult& merged, const std::vector<DestinationRun>& destinations,
                         const RunnerTraits& traits) {
  // Without file reports there is nothing to split into stored and unchanged, so the plain
  // processed count is shown, as for the other nouns.
  if (traits.successNoun != "files uploaded" || merged.files.empty()) {
    return std::to_string(merged.filesProcessed) + " " + traits.successNoun;
  }
  // The two maxima are taken separately. With one destination at 3 new, 2 modified and 10
  // unchanged, and another at 4 new and 11 unchanged, the text is "5 files uploaded, 11
  // unchanged".
  std::int64_t stored = 0;
  std::int64_t unchanged = 0;
  for (const DestinationRun& d : destinations) {
    stored = std::max(stored, d.result.count(FileStatus::newFile) + d.result.count(FileStatus::modified));
    unchanged = std::max(unchanged, d.result.count(FileStatus::unchanged));
  }
  std::string text = std::to_string(stored) + " " + traits.successNoun;
  if (unchanged > 0) text += ", " + std::to_string(unchanged) + " unchanged";
  return text;
}

}  // namespace

// What one run carries between the loop, the database tasks and the worker. The tasks that work on
// it hold it by shared pointer, so it lives until the last of them is done, even after it has left
// active_.
struct BackupOrchestrator::Run {
  // Members are initialised in the order they are declared, so set must stay declared before
  // traits, whose initialiser reads the backup type from it.
  Run(BackupSet s, BackupJob j, CancellationToken t)
      : set(std::move(s)), job(std::move(j)), token(std::move(t)), traits(traitsForBackupType(set.backupType())) {}

  const BackupSet set;
  BackupJob job;                       // the live job (loop thread)
  CancellationToken token;
  RunnerTraits traits;
  AppSettings settings;                // read when the run started
  std::optional<std::string> installation;  // this installation's id, read with the settings
  std::set<std::string> installations;      // with its earlier ids
  std::unique_ptr<RunLease> lease;
  runtime::TimerHandle leaseTimer;
  // Set by the database task of the lease timer and read on the worker through mayCollect, hence
  // atomic.
  std::atomic<bool> leaseLost{false};
  std::optional<RunnerProgress> progress;  // loop thread
  std::int64_t startedMs = 0;              // the clock's monotonic time at runBackup
  std::optional<std::string> trackingId;   // worker
  Finished onFinished;
};

// Hears SetRunService on the worker and carries what the live job needs to
// the loop; the caller's own observer hears everything first.
class BackupOrchestrator::Observer : public SetRunObserver {
 public:
  Observer(BackupOrchestrator& owner, std::shared_ptr<Run> run) : owner_(owner), run_(std::move(run)) {}

  // Clears the caption that the clean-up of the destination before may have left on the live job.
  void destinationStarting(std::size_t i, std::size_t n, const DestinationRun& d) override {
    if (auto* o = owner_.hooks_.observer) o->destinationStarting(i, n, d);
    auto run = run_;
    BackupOrchestrator* owner = &owner_;
    // The task captures the orchestrator and the run, not this observer: the observer is a local
    // of execute() and may be gone when the loop gets to the task.
    owner_.loop_.post([owner, run] { owner->setPhase(run, std::nullopt); });
  }

  void progress(std::size_t i, std::size_t n, const RunnerProgress& p) override {
    if (auto* o = owner_.hooks_.observer) o->progress(i, n, p);
    // The 250 ms rule judges the moment the runner reported, not the moment
    // the loop gets to it.
    const std::int64_t at = owner_.clock_.monotonicMs();
    auto run = run_;
    BackupOrchestrator* owner = &owner_;
    owner_.loop_.post(
        [owner, run, i, n, progress = p, at]() mutable { owner->onProgress(run, i, n, std::move(progress), at); });
  }

  void destinationFinished(const DestinationRun& d) override {
    if (auto* o = owner_.hooks_.observer) o->destinationFinished(d);
    const std::size_t n = run_->set.destinations().size();
    // A destination whose items partly failed is no success here either: the
    // run ends with exit 1 and a failed job row.
    const std::int64_t failedItems = d.error ? 0 : d.result.count(FileStatus::failed);
    // The index counts from 0, so the first of three destinations is logged as (1/3). One that
    // ended with an error logs no failed_items; its error follows on a line of its own.
    logRunSummary("BackupOrchestrator: " + run_->traits.logTag + " → " + d.label + " (" +
                     std::to_string(d.index + 1) + "/" + std::to_string(n) + ") success=" +
                     (d.succeeded() && failedItems == 0 ? "true" : "false") +
                     (failedItems > 0 ? " failed_items=" + std::to_string(failedItems) : std::string()) +
                     " bytes=" + std::to_string(d.result.bytesUploaded));
    if (d.error) {
      logRunSummary("BackupOrchestrator: " + run_->traits.logTag + " " + d.label + " failed: " + exceptionWhat(d.error));
    }
  }

  // Shows the clean-up as the live job's phase. The destination is named only when the set has
  // more than one, as in "Cleaning up old versions (Disk A)…".
  void cleanupStarting(const DestinationRun& d, CleanupStep step) override {
    if (auto* o = owner_.hooks_.observer) o->cleanupStarting(d, step);
    const bool several = run_->set.destinations().size() > 1;
    std::string text = step == CleanupStep::prune ? "Cleaning up old versions" : "Reclaiming unused storage";
    if (several) text += " (" + d.label + ")";
    text += "…";
    auto run = run_;
    BackupOrchestrator* owner = &owner_;
    owner_.loop_.post([owner, run, text] { owner->setPhase(run, text); });
  }

  void cleanupFinished(const DestinationRun& d, const CleanupReport& report) override {
    if (auto* o = owner_.hooks_.observer) o->cleanupFinished(d, report);
    // A retention pass that deleted nothing and met no error leaves no line in the log.
    if (report.prune && (report.prune->deleted > 0 || report.prune->error)) {
      logRunSummary("BackupOrchestrator: retention " + d.label + " → deleted " +
                       std::to_string(report.prune->deleted) +
                       (report.prune->error ? ", error: " + *report.prune->error : ""));
    }
    // Unreadable packs count as news too, so a collection that deleted nothing is still logged
    // when it found some.
    if (report.gc && (report.gc->packsDeleted > 0 || report.gc->error || report.gc->unreadable > 0)) {
      logRunSummary("BackupOrchestrator: chunk_gc " + d.label + " → " + report.gc->toString());
    }
    for (const std::string& warning : report.warnings) {
      logRunSummary("BackupOrchestrator: retention " + d.label + " → " + warning);
    }
    if (report.gc) {
      for (const std::string& warning : report.gc->warnings) {
        logRunSummary("BackupOrchestrator: chunk_gc " + d.label + " → " + warning);
      }
    }
  }

 private:
  BackupOrchestrator& owner_;
  std::shared_ptr<Run> run_;
};

BackupOrchestrator::BackupOrchestrator(runtime::EventLoop& loop, const runtime::Clock& clock,
                                       runtime::Executor& executor, LocalDb& db, const RunnerFactory& runners,
                                       BackupApiClient* api, OrchestratorOptions options, OrchestratorSeams hooks)
    : loop_(loop), clock_(clock), executor_(executor), db_(db), runners_(runners), api_(api),
      options_(std::move(options)), hooks_(std::move(hooks)) {
  // An owner given in the options is kept; only an empty one is replaced by the default for the
  // app.
  if (options_.leaseOwner.empty()) options_.leaseOwner = RunLease::ownerFor("app");
  // hardware_concurrency() may return 0 when the number is not known, so the count is raised to at
  // least 1 before the parallelism is worked out from it.
  if (options_.processors == 0) options_.processors = std::max(1u, std::thread::hardware_concurrency());
}

// The timer callbacks hold plain pointers to the executor and the clock, so the timers of the live
// runs are stopped here.
BackupOrchestrator::~BackupOrchestrator() {
  for (const auto& run : active_) run->leaseTimer.cancel();
}

std::string BackupOrchestrator::jobTypeFor(const BackupSet& set) { return jobRowType(set.backupType()); }

std::string BackupOrchestrator::nextJobId() {
  // Two runs started in the same millisecond must not share a row.
  std::int64_t ms = clock_.epochMs();
  // Also covers a clock that was set back. After id 1000, a clock reading 1000 gives 1001, and a
  // reading of 990 after that gives 1002.
  if (ms <= lastJobId_) ms = lastJobId_ + 1;
  lastJobId_ = ms;
  return std::to_string(ms);
}

// Looks at live runs only. A set whose lease and row are still being arranged is in starting_,
// which startRefusal() checks as well.
bool BackupOrchestrator::isSetRunning(const std::string& setId) const {
  return std::any_of(active_.begin(), active_.end(), [&](const auto& run) { return run->set.id() == setId; });
}

// Returns copies, in the order in which the runs went live; later progress does not show in them.
std::vector<BackupJob> BackupOrchestrator::activeJobs() const {
  std::vector<BackupJob> jobs;
  for (const auto& run : active_) jobs.push_back(run->job);
  return jobs;
}

// started() appends to active_, so the front is the run that has been live longest.
std::optional<BackupJob> BackupOrchestrator::activeJob() const {
  if (active_.empty()) return std::nullopt;
  return active_.front()->job;
}

std::map<std::string, RunnerProgress> BackupOrchestrator::activeProgress() const {
  std::map<std::string, RunnerProgress> out;
  // A run that has not reported progress yet has no entry, so the map can be smaller than
  // activeJobs().
  for (const auto& run : active_)
    if (run->progress) out.emplace(run->job.id(), *run->progress);
  return out;
}

// A run is counted in one of three stages: starting, live, or sending its report. It moves from
// one stage to the next within a single loop task, so the sum does not dip to 0 between them.
std::size_t BackupOrchestrator::runningCount() const { return active_.size() + starting_.size() + reporting_; }

// Returns the text of what went wrong, or nothing when the row was saved or the set no longer
// exists. Exceptions derived from std::exception are logged and turned into that text, so the
// caller can go on to release the lease.
std::optional<std::string> BackupOrchestrator::recordLastRun(const BackupSet& set, const std::string& status,
                                                           const std::string& logPath, std::optional<RunCounts> counts) {
  // The last run goes into the set's row as it is now, so that edits and
  // synchronisation made while it ran stay; a deleted set stays deleted.
  try {
    std::optional<BackupSet> current = db_.getBackupSet(set.id());
    if (!current) return std::nullopt;
    BackupSetChanges changes{.lastRun = clock_.localNow(), .lastRunStatus = status};
    // finishFailure() and finishRefused() have no log and pass an empty path, which is left out of
    // the changes.
    if (!logPath.empty()) changes.lastRunLogPath = logPath;
    if (counts) {
      changes.fileCount = counts->files;
      changes.totalSizeBytes = counts->bytes;
    }
    db_.saveBackupSet(current->copyWith(changes));
  } catch (const std::exception& e) {
    logOrchestration("BackupOrchestrator: recording the last run of " + set.name() + " failed: " + e.what());
    return "recording the last run of " + set.name() + " failed: " + e.what();
  }
  return std::nullopt;
}

// At most one hook is called: finalRowWritten takes the place of changed when it is set, so
// whoever sets it must also do there what changed would have done.
void BackupOrchestrator::rowFinal(const BackupJob& finalRow) {
  if (hooks_.finalRowWritten) {
    hooks_.finalRowWritten(finalRow);
  } else if (hooks_.changed) {
    hooks_.changed();
  }
}

// Queues the row and returns without waiting. The task holds its own copy of the job, so the live
// job may change meanwhile, and a failed write is logged but does not reach the caller.
void BackupOrchestrator::writeRow(const BackupJob& job) {
  if (!options_.writesJobRows) return;
  LocalDb* db = &db_;
  executor_.runOnDatabase([db, job] {
    try {
      db->saveBackupJob(job);
    } catch (const std::exception& e) {
      logOrchestration("BackupOrchestrator: writing job " + job.id() + " failed: " + e.what());
    }
  });
}

std::string RunOutcome::recordErrorText() const {
  // Only a run that stored a restore point may say so: one that failed
  // first (its manifest not written, as when the record a later refusal
  // relies on could not be written before it) stored none.
  const bool stored = run && std::any_of(run->destinations.begin(), run->destinations.end(),
                                         [](const DestinationRun& d) { return !d.result.manifestKey.empty(); });
  // One destination with a manifest key is enough to count as stored, even when the others have
  // none.
  if (!stored) return "No restore point was stored, and its record could not be written: " + recordError.value_or("");
  return "Its data was stored (the restore point restores) but its record could not be written: " +
         recordError.value_or("");
}

std::string remoteMirrorRefusal(const BackupSet& set) {
  return "\"" + set.name() + "\" is owned by another device — run it there.";
}

// The wording matters for a running set only: the full form gives Backup set "Docs" is already
// running, the other one "Docs" is already running. No refusal gives an empty text.
std::string startRefusalText(const BackupSet& set, StartRefusal refusal, RefusalWording wording) {
  switch (refusal) {
    case StartRefusal::none: return "";
    case StartRefusal::ownedByAnotherDevice: return remoteMirrorRefusal(set);
    case StartRefusal::alreadyRunning:
      return (wording == RefusalWording::full ? "Backup set \"" : "\"") + set.name() + "\" is already running";
  }
  return "";
}

// Ownership is asked first, so a set of another device gets that answer whatever runs here.
// starting_ must be asked besides active_, because a run joins active_ only after its database
// task has come back to the loop.
StartRefusal BackupOrchestrator::startRefusal(const BackupSet& set) const {
  if (set.ownedByAnotherDevice()) return StartRefusal::ownedByAnotherDevice;
  if (isSetRunning(set.id()) || starting_.count(set.id())) return StartRefusal::alreadyRunning;
  return StartRefusal::none;
}

// Starts a run, or refuses it through onStarted with a null job and the error. onFinished belongs
// to runs that went live: after a refusal, here or in the database task, it is not called.
void BackupOrchestrator::runBackup(const BackupSet& set, Started onStarted, Finished onFinished,
                                   std::optional<CancellationToken> token) {
  if (const StartRefusal refusal = startRefusal(set); refusal != StartRefusal::none) {
    if (refusal == StartRefusal::ownedByAnotherDevice) {
      logOrchestration("BackupOrchestrator: " + set.name() + " not started: owned by another device");
    }
    if (onStarted) onStarted(nullptr, std::make_exception_ptr(StateError(startRefusalText(set, refusal))));
    return;
  }
  // Reserved before the database task is queued; otherwise a second call for the same set, made
  // before that task returns, would pass startRefusal().
  starting_.insert(set.id());
  // The total starts as the file count stored with the set, and the first progress report replaces
  // it with the runner's own.
  BackupJob job({.id = nextJobId(),
                 .backupSetId = set.id(),
                 .backupSetName = set.name(),
                 .jobType = jobTypeFor(set),
                 .status = "running",
                 .startedAt = clock_.localNow(),
                 .filesTotal = set.fileCount()});
  // A place the set names twice is one destination, for the run and for
  // the report that follows its results.
  auto run = std::make_shared<Run>(SetRunService::oneDestinationPerPlace(set), std::move(job),
                                   token ? *token : CancellationToken());
  // Kept in the run, because ended() calls it long after this function has returned.
  run->onFinished = std::move(onFinished);
  run->startedMs = clock_.monotonicMs();

  executor_.runOnDatabase([this, run, onStarted] {
    std::exception_ptr refusal;
    try {
      // Settings and installation ids are read once, before the worker starts, so an edit made
      // during the backup does not change its options halfway.
      run->settings = db_.loadSettings();
      run->installation = db_.installation();
      run->installations = db_.installations();
      // The lease comes before the row, so a set whose lease cannot be had leaves no job row
      // behind.
      run->lease = RunLease::acquire(db_, run->set, options_.leaseOwner, clock_.now());
      if (options_.writesJobRows) {
        try {
          // Under the next free id when another process took this one.
          run->job = db_.addBackupJob(run->job);
        } catch (...) {
          // The run will not go live, so no finish step would release the lease; without this it
          // would go on holding the set.
          run->lease->release();
          throw;
        }
      }
    } catch (...) {
      refusal = std::current_exception();
    }
    loop_.post([this, run, onStarted, refusal] {
      // The reservation goes in either case: a refused set can be tried again, and an accepted one
      // joins active_ within this same task.
      starting_.erase(run->set.id());
      if (refusal) {
        logOrchestration("BackupOrchestrator: " + run->set.name() + " not started: " + exceptionWhat(refusal));
        if (onStarted) onStarted(nullptr, refusal);
        return;
      }
      started(run, onStarted);
    });
  });
}

// Makes the run live, on the loop. It joins active_ before any hook is called, so a hook that asks
// for the active jobs finds it there, and the work is queued last, after onStarted has been told.
void BackupOrchestrator::started(const std::shared_ptr<Run>& run, Started onStarted) {
  active_.push_back(run);
  if (hooks_.changed) hooks_.changed();
  if (hooks_.notify) hooks_.notify(RunNotice::started, "Backup Started", "Backup set: " + run->set.name());
  // The timer callback holds the run weakly, so that the timer the run itself owns does not keep
  // it alive.
  std::weak_ptr<Run> weak = run;
  runtime::Executor* executor = &executor_;
  const runtime::Clock* clock = &clock_;
  run->leaseTimer = loop_.runEvery(options_.leaseRefresh, [weak, executor, clock] {
    auto r = weak.lock();
    if (!r) return;
    // The refresh is a database task of its own. When it reports that the lease is gone, the run
    // is not stopped, but mayCollect answers no from then on.
    executor->runOnDatabase([r, clock] {
      if (r->lease && !r->lease->refresh(clock->now())) r->leaseLost = true;
    });
  });
  // The pointer is to the job inside the run, not to a copy: setPhase() and onProgress() assign to
  // that job later.
  if (onStarted) onStarted(&run->job, nullptr);
  executor_.runBlocking([this, run] { execute(run); });
}

// Does the backup on the worker. The work is one closure so that the priority hook can wrap it
// whole, and a refusal, a result and an exception each leave it through their own post to the
// loop.
void BackupOrchestrator::execute(const std::shared_ptr<Run>& run) {
  auto body = [this, run] {
    try {
      // An exception from here on, as for a type without a runner, ends in the catch below and so
      // in finishFailure().
      const RunnerKind& kind = runners_.require(run->set.backupType());
      std::any prepared;
      if (kind.prepare) {
        PrepareOutcome outcome = kind.prepare(run->set);
        if (outcome.refusal) {
          const std::string refusal = *outcome.refusal;
          // A refusal leaves before trackJobStart(), so no tracked job is left open by it.
          loop_.post([this, run, refusal] { finishRefused(run, refusal); });
          return;
        }
        prepared = std::move(outcome.prepared);
      }
      if (options_.tracksJobs) run->trackingId = trackJobStart(api_, run->settings, run->set);

      SetRunOptions o;
      o.userId = run->settings.storagePrefixId();
      o.parallelism = SetRunService::fileWorkerParallelism(run->settings.backupParallelism, options_.processors);
      o.applicationMbps = run->settings.bandwidthLimitMbps;
      o.cancelToken = run->token;
      o.buildFailureEndsRun = true;
      o.keys = options_.keys;
      o.runners = &runners_;
      o.performanceMode = run->settings.backupPerformanceMode == "performance";
      o.prepared = std::move(prepared);
      o.buildBackend = options_.buildBackend;
      o.gcOptions = options_.gcOptions;
      o.jobId = run->job.id();
      o.accountOwner = options_.accountOwner;
      o.installation = run->installation;
      o.installations = run->installations;
      // Collection only while this run still holds the set: a run whose lease
      // was taken over must not delete what the new holder relies on.
      o.mayCollect = [run] { return !run->leaseLost && run->lease && run->lease->held(); };
      // The observer can live on this stack frame because run() hands back the finished result;
      // the tasks it posted do not refer to it.
      Observer observer(*this, run);
      auto result = std::make_shared<SetRunResult>(SetRunService::run(run->set, o, &observer));
      // Must come before the tracking call and the post, so that the tracked job, the final row
      // and the notice all tell of the same failure.
      refuseSuccessWithoutLease(*run, *result);

      const RunnerResult& merged = result->merged;
      trackJobFinish(api_, run->trackingId,
                     JobTrackFinish{.jobId = "",
                                    .status = merged.success ? "complete" : "failed",
                                    .filesProcessed = merged.filesProcessed,
                                    .bytesUploaded = merged.bytesUploaded,
                                    .totalBytes = merged.totalBytes(),
                                    .errorMessage = merged.errorMessage,
                                    .manifestKey = merged.manifestKey.empty()
                                                       ? std::nullopt
                                                       : std::optional<std::string>(merged.manifestKey)});
      // The result goes by shared pointer, so the task carries a pointer rather than a copy of
      // every file report; finishRun() then takes the contents over.
      loop_.post([this, run, result] { finishRun(run, std::move(*result)); });
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      logOrchestration("BackupOrchestrator: " + run->set.name() + " failed: " + exceptionWhat(error));
      // An exception brings no result, so the counts are sent as 0. The tracking id is empty when
      // tracking is off or the failure came before it began.
      trackJobFinish(api_, run->trackingId,
                     JobTrackFinish{.jobId = "",
                                    .status = "failed",
                                    .filesProcessed = 0,
                                    .bytesUploaded = 0,
                                    .totalBytes = 0,
                                    .errorMessage = exceptionWhat(error),
                                    .manifestKey = std::nullopt});
      loop_.post([this, run, error] { finishFailure(run, error); });
    }
  };
  // Performance mode runs the body at the thread's normal priority, outside the hook; in other
  // modes the hook has to call the body, or the run would not end.
  const bool performance = run->settings.backupPerformanceMode == "performance";
  if (!performance && hooks_.priorityScope) {
    hooks_.priorityScope(body);
  } else {
    body();
  }
}

// Turns a success into a failure when the lease no longer belongs to this run. A run that failed
// anyway keeps its own message, which says more about its cause.
void BackupOrchestrator::refuseSuccessWithoutLease(Run& run, SetRunResult& result) {
  if (!result.merged.success || !run.lease) return;
  // No value means that the lease was not lost. An empty string means that it was removed, and a
  // name that the holder of that name took it over.
  const std::optional<std::string> other = run.lease->lostTo();
  if (!other) return;
  // Another run took the set while this one ran: its clean-up may have
  // removed packs this run deduplicated against, so this run's points are
  // not called stored.
  const std::string text = "the run lease of this set was " +
                           (other->empty() ? std::string("removed") : "taken over by " + *other) +
                           " while this run ran; its restore point may lack data another run's clean-up removed. "
                           "Run the backup again.";
  logOrchestration("BackupOrchestrator: " + run.set.name() + ": " + text);
  for (DestinationRun& d : result.destinations) {
    // A destination that had failed already keeps its own error; only the successes are withdrawn.
    if (!d.succeeded()) continue;
    d.result.success = false;
    d.result.errorMessage = text;
  }
  // finishRun() judges the run by the merged result, so changing the destinations alone would
  // still end as a success.
  result.merged.success = false;
  result.merged.errorMessage = text;
}

void BackupOrchestrator::setPhase(const std::shared_ptr<Run>& run, const std::optional<std::string>& phase) {
  // Only while the job is live; the phase is never written to its row.
  if (std::find(active_.begin(), active_.end(), run) == active_.end()) return;
  // An unchanged phase returns early, so the changed hook is not called for nothing, as when a
  // first destination starts with no caption to clear.
  if (phase == run->job.currentPhase()) return;
  run->job = phase ? run->job.copyWith({.currentPhase = *phase}) : run->job.copyWith({.clearCurrentPhase = true});
  if (hooks_.changed) hooks_.changed();
}

// Folds one runner report into the live job. The job and the stored progress change with each
// report, while the row and the changed hook follow only as often as progressRule_ allows. A
// report that reaches the loop after the run has left active_ is dropped.
void BackupOrchestrator::onProgress(const std::shared_ptr<Run>& run, std::size_t index, std::size_t count,
                                    RunnerProgress&& reported, std::int64_t atMs) {
  if (std::find(active_.begin(), active_.end(), run) == active_.end()) return;
  // Elapsed counts from the run's start: a runner's own clock starts later
  // (and anew for each destination), and an early report carries none.
  reported.elapsedMs = std::max(reported.elapsedMs, atMs - run->startedMs);
  run->progress = std::move(reported);
  const RunnerProgress& p = *run->progress;
  double own = 0;
  // Bytes decide the percentage where a total is known. Items stand in only for types whose traits
  // allow it, and with neither total the destination counts as 0 %. The checks also prevent a
  // division by zero.
  if (p.totalBytes >= 1) {
    own = static_cast<double>(p.bytesProcessed) / static_cast<double>(p.totalBytes) * 100.0;
  } else if (run->traits.percentFromItems && p.totalFiles >= 1) {
    own = static_cast<double>(p.filesProcessed) / static_cast<double>(p.totalFiles) * 100.0;
  }
  // Each destination gets an equal share of the bar. With index 1 of 2 and 30 of 60 bytes done,
  // own is 50 and the value given to livePercent() is (100 + 50) / 2 = 75.
  const double n = static_cast<double>(std::max<std::size_t>(count, 1));
  // Never 100 % while the run is live: the final row says when it is done.
  const double overall = livePercent((static_cast<double>(index) * 100.0 + own) / n);
  BackupJobChanges changes{.filesProcessed = p.filesProcessed,
                           .filesTotal = p.totalFiles,
                           .bytesProcessed = p.bytesProcessed,
                           .bytesUploaded = p.bytesUploaded,
                           .progressPercent = overall};
  // While finalizing, these runners put their caption in currentFile; a report of any other phase
  // takes it away again. For runners without the trait the phase is left to setPhase().
  if (run->traits.finalizingShowsCaption) {
    if (p.phase == "finalizing") {
      if (p.currentFile) changes.currentPhase = *p.currentFile;
    } else {
      changes.clearCurrentPhase = true;
    }
  }
  run->job = std::move(run->job).copyWith(changes);
  // By now the live job is up to date, so a report held back here is still seen by activeJobs()
  // and activeProgress().
  if (!progressRule_.shouldPersist(run->job.id(), p.phase, atMs)) return;
  writeRow(run->job);
  if (hooks_.changed) hooks_.changed();
}

// Ends a run that came back with a result, successful or not. The final row is worked out on the
// loop, a database task writes the records and releases the lease, and a second loop task takes
// the run out of active_. Until then the set still counts as running, so it cannot be started
// again before its record is settled.
void BackupOrchestrator::finishRun(const std::shared_ptr<Run>& run, SetRunResult result) {
  run->leaseTimer.cancel();
  const RunnerResult& merged = result.merged;
  // A cancellation that came too late to stop the run does not spoil it: a successful result stays
  // completed.
  const bool cancelled = !merged.success && run->token.isCancelled();
  const IsoTime end = clock_.localNow();
  // Items that failed were not processed, but were part of the run.
  std::int64_t failedItems = 0;
  // With 8 items processed and 2 failed, the final row shows 8 of 10.
  for (const FileReport& f : merged.files) failedItems += f.status == FileStatus::failed ? 1 : 0;
  BackupJobChanges changes{.status = merged.success ? "completed" : cancelled ? "cancelled" : "failed",
                           .completedAt = end,
                           .filesProcessed = merged.filesProcessed,
                           .filesTotal = merged.filesProcessed + failedItems,
                           .bytesUploaded = merged.bytesUploaded,
                           .progressPercent = 100.0,
                           .errorMessage = cancelled ? std::optional<std::string>("Cancelled by user")
                                                     : merged.errorMessage,
                           .durationSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                                                  end.time - run->job.startedAt().time)
                                                  .count(),
                           .clearCurrentPhase = true};
  const BackupJob finalRow = run->job.copyWith(changes);
  // The set's last run knows only two results here, so a cancelled run is recorded as failed
  // there, while its job row says cancelled.
  const std::string lastRunStatus = merged.success ? "completed" : "failed";
  // Copied now, because merged refers into result, which is moved away below.
  const std::string logPath = merged.logPath;
  // A file set's counts are what its newest successful run found (on its
  // primary destination: the others back up the same files).
  std::optional<RunCounts> counts;
  // Deleted files have a report but are no longer part of the set: 120 reports with 5 deleted give
  // a file count of 115. A failed run passes no counts.
  if (merged.success && run->set.backupType() == "file" && !result.destinations.empty()) {
    const RunnerResult& primary = result.destinations.front().result;
    counts = RunCounts{.files = static_cast<std::int64_t>(primary.files.size()) - primary.count(FileStatus::deleted),
                       .bytes = primary.totalBytes()};
  }
  auto shared = std::make_shared<SetRunResult>(std::move(result));

  executor_.runOnDatabase([this, run, finalRow, lastRunStatus, logPath, shared, counts] {
    // What could not be written, for the outcome: a run whose record is
    // lost must not end as a success.
    auto recordError = std::make_shared<std::optional<std::string>>();
    // The first failure is the one kept for the outcome: when both the row and the last run cannot
    // be written, the row's text is shown and both are in the log.
    if (options_.writesJobRows) {
      try {
        db_.saveBackupJob(finalRow);
      } catch (const std::exception& e) {
        logOrchestration("BackupOrchestrator: writing the final row of job " + finalRow.id() + " failed: " + e.what());
        *recordError = "writing the final row of job " + finalRow.id() + " failed: " + e.what();
      }
    }
    if (auto failed = recordLastRun(run->set, lastRunStatus, logPath, counts); failed && !*recordError)
      *recordError = failed;
    // Released after both records have been tried, and also when writing them failed, so a
    // database error does not leave the set held.
    if (run->lease) run->lease->release();
    loop_.post([this, run, finalRow, shared, recordError] {
      // The run leaves active_ before any hook is called, so a hook may start the same set again
      // from here.
      active_.erase(std::remove(active_.begin(), active_.end(), run), active_.end());
      progressRule_.forget(finalRow.id());
      // Counted before rowFinal() calls its hook, so that runningCount() still includes this run
      // while its report is outstanding.
      if (options_.sendsReports) ++reporting_;
      rowFinal(finalRow);
      const RunnerResult& merged = shared->merged;
      std::string title, body;
      // A lost record outweighs a good backup: the notice takes the failure title, and the
      // record's error is shown instead of the run's own message.
      if (merged.success && !*recordError) {
        title = run->traits.successTitle;
        body = run->set.name() + ": " + successCount(merged, shared->destinations, run->traits);
        // A run that stored its points but warned says so where it ends.
        if (merged.warning && merged.errorMessage) body += ". " + *merged.errorMessage;
      } else {
        title = run->traits.failureTitle;
        body = run->set.name() + ": " + (*recordError ? **recordError : merged.errorMessage.value_or("Unknown error"));
      }
      // The run's result moves on into the outcome (its file reports are as
      // many as the files backed up); nothing reads it here afterwards.
      RunOutcome outcome{.job = finalRow,
                         .set = run->set,
                         .run = std::move(*shared),
                         .error = nullptr,
                         .refused = false,
                         .recordError = *recordError};
      if (!options_.sendsReports) {
        ended(run, std::move(outcome), title, body);
        return;
      }
      // The report is sent from a blocking task, and ended() waits for it, so with reports on the
      // notice and onFinished come only after the attempt.
      executor_.runBlocking([this, run, outcome = std::move(outcome), title, body]() mutable {
        std::vector<RunnerResult> results;
        for (const DestinationRun& d : outcome.run->destinations) results.push_back(d.result);
        try {
          const AppSettings settings = db_.loadSettings();
          // A returned job is the row with the report's outcome noted on it. It is saved again and
          // replaces the one in the outcome, so onFinished sees the same row as the database.
          if (auto noted = submitBackupReportSafely(db_, api_, settings, run->set, outcome.run->merged, outcome.job,
                                                    results)) {
            outcome.job = *noted;
            writeRow(*noted);
          }
        } catch (const std::exception& e) {
          // A report that could not be sent is logged only; the backup's own result stands.
          logOrchestration("BackupOrchestrator: the report of " + run->set.name() + " failed: " + e.what());
        }
        loop_.post([this, run, outcome = std::move(outcome), title, body]() mutable {
          // Lowered before ended(), so hooks that ask for runningCount() no longer find this run
          // in it.
          --reporting_;
          ended(run, std::move(outcome), title, body);
        });
      });
    });
  });
}

// Ends a run that raised instead of returning a result. It follows the path of finishRun(), but
// the outcome holds the exception in place of a result, and no report is sent.
void BackupOrchestrator::finishFailure(const std::shared_ptr<Run>& run, std::exception_ptr error) {
  run->leaseTimer.cancel();
  const bool cancelled = run->token.isCancelled();
  const IsoTime end = clock_.localNow();
  const std::string text = exceptionWhat(error);
  // No counts are named here, so the row keeps those of the last progress report.
  const BackupJob finalRow = run->job.copyWith(
      {.status = cancelled ? "cancelled" : "failed",
       .completedAt = end,
       .errorMessage = cancelled ? "Cancelled by user" : text,
       .durationSeconds = std::chrono::duration_cast<std::chrono::seconds>(end.time - run->job.startedAt().time).count(),
       .clearCurrentPhase = true});
  writeRow(finalRow);
  executor_.runOnDatabase([this, run, finalRow, error, text] {
    // A run that never reached its destination (one that cannot be opened,
    // a runner that raised) failed all the same: its set says so.
    recordLastRun(run->set, "failed", "");
    if (run->lease) run->lease->release();
    loop_.post([this, run, finalRow, error, text] {
      active_.erase(std::remove(active_.begin(), active_.end(), run), active_.end());
      progressRule_.forget(finalRow.id());
      rowFinal(finalRow);
      ended(run, RunOutcome{.job = finalRow, .set = run->set, .run = std::nullopt, .error = error, .refused = false},
            run->traits.failureTitle, run->set.name() + ": " + text);
    });
  });
}

// Ends a run that its runner's prepare step turned down. The row and the set say failed, with the
// refusal as the message. ended() gets no title, so no notice is shown, but runEnded and
// onFinished are still called, with refused set.
void BackupOrchestrator::finishRefused(const std::shared_ptr<Run>& run, const std::string& refusal) {
  run->leaseTimer.cancel();
  const IsoTime end = clock_.localNow();
  const BackupJob finalRow = run->job.copyWith(
      {.status = "failed",
       .completedAt = end,
       .errorMessage = refusal,
       .durationSeconds = std::chrono::duration_cast<std::chrono::seconds>(end.time - run->job.startedAt().time).count(),
       .clearCurrentPhase = true});
  writeRow(finalRow);
  executor_.runOnDatabase([this, run, finalRow] {
    recordLastRun(run->set, "failed", "");
    if (run->lease) run->lease->release();
    loop_.post([this, run, finalRow] {
      active_.erase(std::remove(active_.begin(), active_.end(), run), active_.end());
      progressRule_.forget(finalRow.id());
      rowFinal(finalRow);
      ended(run, RunOutcome{.job = finalRow, .set = run->set, .run = std::nullopt, .error = nullptr, .refused = true},
            std::nullopt, "");
    });
  });
}

// The last step of each run that went live, called on the loop once the run has left active_.
void BackupOrchestrator::ended(const std::shared_ptr<Run>& run, RunOutcome outcome, std::optional<std::string> title,
                               std::string body) {
  if (title && hooks_.notify) {
    hooks_.notify(outcome.succeeded() ? RunNotice::succeeded : RunNotice::failed, *title, body);
  }
  if (hooks_.runEnded) hooks_.runEnded(outcome);
  // Must stay last: the outcome is moved into the callback, while the hooks above read it in
  // place.
  if (run->onFinished) run->onFinished(std::move(outcome));
}

// Asks the live run of this set to stop and returns at once. The run stays in active_ until the
// worker has come back and a finish step has written the final row.
void BackupOrchestrator::cancelBackup(const std::string& setId) {
  for (const auto& run : active_) {
    if (run->set.id() != setId) continue;
    run->token.cancel();
    // The cancelled status goes into a copy for the row, so a reader of the database sees it
    // before the worker has stopped; the live job keeps its own status.
    writeRow(run->job.copyWith({.status = "cancelled", .errorMessage = "Cancelled by user"}));
    if (hooks_.changed) hooks_.changed();
    // startRefusal() lets a set have one run at a time, so there is no second one to look for.
    return;
  }
}

}  // namespace corvane
