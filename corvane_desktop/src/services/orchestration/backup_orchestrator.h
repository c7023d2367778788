#pragma once
// BackupOrchestrator: the backup road of every process. It starts a run of a
// set, runs the set through SetRunService (the runner of its type from the
// RunnerFactory, once per destination or once for all, with upload limits,
// labels, worker parallelism and stream concurrency, retention and chunk
// collection after each success), keeps the live job and its progress,
// writes the job rows, records the set's last run, reports the job to the
// backend's job tracking and posts the backup report (queued for retry when
// that fails). The window's application state, the background runner and
// the command line's `backup start` all run sets here; what only one of them
// does (notifications, the power action, the background processing mode,
// lines on a terminal) it passes in as hooks.
//
// A run, step by step:
//  1. runBackup refuses a set owned by another device (by the rule of
//     BackupSet::ownedByAnotherDevice, the owner against this machine's
//     device id, so a stale mark never refuses an own set; a pulled mirror keeps
//     its owner's schedule and store: run here, it would back this machine's
//     folders up under the owner's set and prune the owner's restore points;
//     remoteMirrorRefusal's text) and a set this orchestrator runs already
//     ("Backup set "<name>" is already running"), both as startRefusal
//     answers; on the database lane it takes the set's
//     run lease (RunLease; refused: "... is already running in another
//     process") and writes the "running" row (its id the start time in epoch
//     milliseconds, made unique within the process). onStarted hears the job
//     or the refusal; a refused start writes nothing.
//  2. The run itself goes to a worker: job tracking starts, the entry's
//     prepare step may select (or refuse: the job ends "failed" with its
//     text, nothing else follows), SetRunService runs.
//  3. Progress comes back to the loop: the live job and the progress record
//     change on every callback (its elapsed time counted from the run's
//     start, its percentage below 100 until the run ends), the row is
//     written under the 250 ms rule
//     (JobProgressRule) and listeners hear of it only then. The clean-up
//     phases show as "Cleaning up old versions…" and "Reclaiming unused
//     storage…" (with " (<label>)" for a set of several destinations).
//  4. The end: the final row ("completed", "failed", or "cancelled" with
//     "Cancelled by user" when a run that did not succeed ends while its
//     token is cancelled), the last-run fields written into the set's row as
//     it is now (a set deleted meanwhile is not written back), the lease
//     released, the report posted, the notification shown.
//  Anything that raises outside the per-destination guard (a destination
//  that cannot be built, a type without a runner, a database failure) ends
//  the run at once through the failure path: the final row with the error's
//  text, the failure notification; no last run, no report.
//
// The lease is refreshed every minute from the loop; collection runs only
// while it is still held, and a run whose lease another process took over
// (or that was removed) does not end as a success.
//
// Threads: every public operation and every hook except `observer` and
// `priorityScope` runs on the loop; blocking work runs on the executor, job
// rows on its database lane in the order issued. The orchestrator must
// outlive its runs (destroy it only when runningCount() is 0).

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/backup_api_client.h"
#include "models/backup_job.h"
#include "models/backup_set.h"
#include "runtime/cancellation.h"
#include "services/database/local_db.h"
#include "services/jobs/runner_factory.h"
#include "services/jobs/set_run_service.h"
#include "services/orchestration/job_progress_rule.h"
#include "services/runtime/clock.h"
#include "services/runtime/event_loop.h"
#include "services/runtime/executor.h"

namespace corvane {

class EncryptionKeyService;

// The refusal of a set owned by another device: ""<name>" is owned by
// another device — run it there."
std::string remoteMirrorRefusal(const BackupSet& set);

// Why a set may not start a backup now. Every caller that offers a run (the
// window's run gate, the application state, the orchestrator) asks this one
// question and words the answer through startRefusalText.
enum class StartRefusal { none, ownedByAnotherDevice, alreadyRunning };

// How the answer is told: the orchestrator's full sentence ("Backup set
// "<name>" is already running") or the window's short one (""<name>" is
// already running"). A set of another device reads remoteMirrorRefusal in
// both. Empty for StartRefusal::none.
enum class RefusalWording { full, brief };
std::string startRefusalText(const BackupSet& set, StartRefusal refusal,
                             RefusalWording wording = RefusalWording::full);

// What a file set holds at its newest successful run: its files (deleted
// ones aside) and their bytes, the set's "<size> · <n> files".
struct RunCounts {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// How a run ended, for the caller's end steps.
struct RunOutcome {
  BackupJob job;                       // the final row
  BackupSet set;                       // the set as the run started
  std::optional<SetRunResult> run;     // absent on the failure path and refusals
  std::exception_ptr error;            // the failure path's exception
  bool refused = false;                // the runner's prepare step refused the run
  // Set when the run's final job row or its set's last run could not be
  // written (a full disk, a read-only database): what failed and why. The
  // run's data is stored all the same; the run still counts as failed, as
  // nothing on this machine records it.
  std::optional<std::string> recordError = std::nullopt;
  bool succeeded() const { return job.status() == "completed" && !recordError; }
  // The line that says so: "Its data was stored (...) but its record could
  // not be written: ..." when a destination stored a restore point, else
  // "No restore point was stored, and its record could not be written: ...".
  std::string recordErrorText() const;
};

// What a run's notification tells: its start, its success, or its failure
// (a cancelled run's included). The window silences the last two by the
// user's notification choices.
enum class RunNotice { started, succeeded, failed };

struct OrchestratorSeams {
  // A notification ("Backup Started", "Backup Completed", ...).
  std::function<void(RunNotice notice, const std::string& title, const std::string& body)> notify;
  // The live jobs or their progress changed.
  std::function<void()> changed;
  // A run's final row and its set's last run are written (before the report
  // goes out); when set, it is called instead of `changed` at that moment.
  std::function<void(const BackupJob& finalRow)> finalRowWritten;
  // Wraps the blocking run outside performance mode (the background
  // processing mode of the window). Called on the worker.
  std::function<void(const std::function<void()>& run)> priorityScope;
  // Every run's end, after its notification (the window's power action).
  std::function<void(const RunOutcome&)> runEnded;
  // Hears the run as it goes (the command line's lines); called on the worker.
  SetRunObserver* observer = nullptr;
};

struct OrchestratorOptions {
  // The lease owner: RunLease::ownerFor("gui"), ("service") or ("cli").
  std::string leaseOwner;
  bool writesJobRows = true;   // the command line writes none
  bool sendsReports = true;    // nor posts reports
  bool tracksJobs = true;      // nor reports to job tracking
  unsigned processors = 0;     // 0: the machine's
  std::chrono::milliseconds leaseRefresh = std::chrono::minutes(1);
  EncryptionKeyService* keys = nullptr;  // null: EncryptionKeyService::instance()
  BackendBuilderFn buildBackend;         // empty: buildDestinationBackend
  GcOptions gcOptions;
  // Asks the account who runs a set before a run stores
  // (SetRunOptions::accountOwner); empty when the process has no account.
  AccountOwnerLookFn accountOwner;
};

class BackupOrchestrator {
 public:
  using Started = std::function<void(const BackupJob* job, std::exception_ptr refusal)>;
  // The run's end, called last (after the runEnded seam) with the outcome
  // to keep: the callee may move it away, file reports and all, instead of
  // copying them (one per file backed up).
  using Finished = std::function<void(RunOutcome&& outcome)>;

  BackupOrchestrator(runtime::EventLoop& loop, const runtime::Clock& clock, runtime::Executor& executor, LocalDb& db,
                     const RunnerFactory& runners, BackupApiClient* api, OrchestratorOptions options,
                     OrchestratorSeams hooks);
  ~BackupOrchestrator();
  BackupOrchestrator(const BackupOrchestrator&) = delete;
  BackupOrchestrator& operator=(const BackupOrchestrator&) = delete;

  // Starts a run of `set` (step 1 above). `token`, when given, is the run's
  // cancellation token (the command line's interrupt watcher holds it).
  void runBackup(const BackupSet& set, Started onStarted = {}, Finished onFinished = {},
                 std::optional<CancellationToken> token = std::nullopt);
  // Cancels the set's run and writes its row as "cancelled" / "Cancelled by
  // user" at once; the run ends at its runner's next check.
  void cancelBackup(const std::string& setId);

  bool isSetRunning(const std::string& setId) const;
  // A set of another device, or one this orchestrator runs or is starting.
  StartRefusal startRefusal(const BackupSet& set) const;
  std::vector<BackupJob> activeJobs() const;  // in start order
  std::optional<BackupJob> activeJob() const;
  std::map<std::string, RunnerProgress> activeProgress() const;
  // Runs from their start until their end: a run whose report is still being
  // posted counts, since that step still uses this orchestrator.
  std::size_t runningCount() const;

  // The job_type of a set's rows.
  static std::string jobTypeFor(const BackupSet& set);

 private:
  struct Run;
  class Observer;

  void started(const std::shared_ptr<Run>& run, Started onStarted);
  void execute(const std::shared_ptr<Run>& run);
  void onProgress(const std::shared_ptr<Run>& run, std::size_t index, std::size_t count, RunnerProgress&& reported,
                  std::int64_t atMs);
  void setPhase(const std::shared_ptr<Run>& run, const std::optional<std::string>& phase);
  // Worker: a run that succeeded but whose lease another process holds now
  // (or that is gone) ends failed, every destination it stored to with it.
  void refuseSuccessWithoutLease(Run& run, SetRunResult& result);
  void finishRun(const std::shared_ptr<Run>& run, SetRunResult result);
  void finishFailure(const std::shared_ptr<Run>& run, std::exception_ptr error);
  void finishRefused(const std::shared_ptr<Run>& run, const std::string& refusal);
  void ended(const std::shared_ptr<Run>& run, RunOutcome outcome, std::optional<std::string> title,
             std::string body);
  void writeRow(const BackupJob& job);
  void rowFinal(const BackupJob& finalRow);
  // Database thread: the set's last run (now), its status and, when given,
  // its run log and its counts, written into the set's row as it stands; a
  // failure is logged and returned.
  std::optional<std::string> recordLastRun(const BackupSet& set, const std::string& status,
                                           const std::string& logPath,
                                           std::optional<RunCounts> counts = std::nullopt);
  std::string nextJobId();

  runtime::EventLoop& loop_;
  const runtime::Clock& clock_;
  runtime::Executor& executor_;
  LocalDb& db_;
  const RunnerFactory& runners_;
  BackupApiClient* api_;
  OrchestratorOptions options_;
  OrchestratorSeams hooks_;
  JobProgressRule progressRule_;

  std::vector<std::shared_ptr<Run>> active_;  // start order
  std::set<std::string> starting_;            // set ids between runBackup and the running row
  std::size_t reporting_ = 0;                 // runs past their final row, posting their report
  std::int64_t lastJobId_ = 0;
};

}  // namespace corvane
