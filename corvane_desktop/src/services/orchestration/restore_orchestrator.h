#pragma once
// RestoreOrchestrator: the restore road of every process, beside the backup
// road. The window's restore pages (through the application state) and the
// command line's `restore run` start their restores here, for every kind of
// restore point (files, Hyper-V, SQL Server, bare metal, System State); what
// differs between them (the runner, the texts of the notifications, what a
// page or a terminal shows) comes in the RestoreRunSpec.
//
// A run, step by step (runRestore):
//  1. a set with a restore under way here is refused: `onRefused` hears the
//     running job (the window words it "Restore already in progress") and
//     nothing else happens;
//  2. `startNotice`, when given, goes to the `notify` hook;
//  3. the job is registered (RestoreRegistry: in memory only, no job row in
//     the database) with the set id and name, `totalBytes` and `itemCount`,
//     and the RestoreRunSpec's token when given (else a new one);
//     `onStarted(jobId)`;
//  4. `run(token, report)` on a worker of the executor. `report` may be
//     called from any thread, as often as the runner likes: the newest record
//     reaches the loop at most every 100 ms (and the last one before the
//     outcome), where it updates the job's progress (through
//     `progressUpdate`) and feeds `onProgress`;
//  5. the outcome: finished with the runner's result, cancelled (the run
//     raised BackupCancelledException) or failed (anything else raised, with
//     its text), each with the last progress the runner reported;
//     `outcomeNotice` goes to the `notify` hook, then `onFinished` hears it;
//  6. the job ends, in every case, last.
// Cancelling a job: cancel(setId) cancels its token; the runner then raises
// BackupCancelledException at its next boundary.
//
// Threads: every public operation, every hook and every callback of the
// RestoreRunSpec except `run` runs on the loop; `run` on the executor's
// blocking lane. A run that outlives its orchestrator touches nothing of it
// once it is gone and calls none of its callbacks. Cost: one worker per run, one posted task per
// delivered progress record.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "models/backup_job.h"
#include "runtime/cancellation.h"
#include "services/orchestration/restore_registry.h"
#include "services/runtime/clock.h"
#include "services/runtime/event_loop.h"
#include "services/runtime/executor.h"

namespace corvane {

// A desktop notification's title and body.
struct RestoreNotice {
  std::string title;
  std::string body;
};

enum class RestoreRunEnd { finished, cancelled, failed };

template <class Progress, class Result>
struct RestoreRunOutcome {
  RestoreRunEnd end = RestoreRunEnd::failed;
  std::optional<Result> result;          // finished only
  std::optional<Progress> lastProgress;  // the newest record the runner reported, if any
  std::string error;                     // failed only: the error's text
  std::exception_ptr exception;          // cancelled and failed: what the run raised
};

template <class Progress, class Result>
struct RestoreRunSpec {
  using Report = std::function<void(const Progress&)>;
  using Outcome = RestoreRunOutcome<Progress, Result>;

  // Registration.
  std::string setId;
  std::string setName;
  std::int64_t totalBytes = 0;
  std::int64_t itemCount = 0;
  // The job's cancellation token; none: the registry makes one.
  std::optional<CancellationToken> token;
  // The run, on a worker. Raises BackupCancelledException when cancelled.
  std::function<Result(const CancellationToken& token, const Report& report)> run;
  // The job's record of one progress report; none: no update.
  std::function<RestoreProgressUpdate(const Progress&)> progressUpdate;
  // Notified when the run is registered; none: nothing.
  std::optional<RestoreNotice> startNotice;
  // The notification of the outcome; none: nothing.
  std::function<std::optional<RestoreNotice>(const Outcome&)> outcomeNotice;
  // The caller's callbacks (on the loop).
  std::function<void(const BackupJob& running)> onRefused;
  std::function<void(const std::string& jobId)> onStarted;
  std::function<void(const Progress&)> onProgress;
  std::function<void(const Outcome&)> onFinished;
};

struct RestoreOrchestratorSeams {
  // A desktop notification (the window's; the command line shows none).
  std::function<void(const std::string& title, const std::string& body)> notify;
  // The restores under way or their progress changed.
  std::function<void()> changed;
  // A job is about to end: as it was registered, with its last progress.
  std::function<void(const BackupJob& job, const RestoreJobProgress& last)> ending;
};

namespace restore_road_detail {

bool isCancellation(std::exception_ptr error);
void logRunEnd(const std::string& jobId, const char* how, const std::string& detail);

// Hands the newest progress record to the loop at most every `gap`: a report
// while none is due posts a delivery at once; one within the gap schedules a
// single delivery at its end. Any thread; stop() on the loop ends the
// deliveries.
class ProgressPacer : public std::enable_shared_from_this<ProgressPacer> {
 public:
  ProgressPacer(runtime::EventLoop& loop, std::function<void()> deliver,
                std::chrono::milliseconds gap = std::chrono::milliseconds(100));
  void reportWaiting();
  void stop();

 private:
  void fire();
  runtime::EventLoop& loop_;
  std::function<void()> deliver_;
  std::chrono::milliseconds gap_;
  std::mutex mu_;
  bool scheduled_ = false;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point last_{};
  runtime::TimerHandle timer_;
};

}  // namespace restore_road_detail

class RestoreOrchestrator {
 public:
  RestoreOrchestrator(runtime::EventLoop& loop, const runtime::Clock& clock, runtime::Executor& executor,
                      RestoreOrchestratorSeams hooks = {});
  ~RestoreOrchestrator();
  RestoreOrchestrator(const RestoreOrchestrator&) = delete;
  RestoreOrchestrator& operator=(const RestoreOrchestrator&) = delete;

  // Starts a run (steps 1 to 6 above).
  template <class Progress, class Result>
  void runRestore(RestoreRunSpec<Progress, Result> spec);

  // The registry's own operations, for the callers that keep a job by hand
  // (each change is announced through the `changed` hook).
  BackupJob begin(const std::string& setId, const std::string& setName, std::int64_t totalBytes,
                  std::int64_t itemCount, std::optional<CancellationToken> token = std::nullopt);
  void update(const std::string& jobId, const RestoreProgressUpdate& update);
  // Cancels the first restore of the set; answers its job id, none when the set has none.
  std::optional<std::string> cancel(const std::string& setId);
  void end(const std::string& jobId);
  const RestoreRegistry& registry() const { return registry_; }

 private:
  template <class Progress, class Result>
  class Run;

  void notify(const std::optional<RestoreNotice>& notice);

  runtime::EventLoop& loop_;
  runtime::Executor& executor_;
  RestoreOrchestratorSeams hooks_;
  RestoreRegistry registry_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

template <class Progress, class Result>
class RestoreOrchestrator::Run : public std::enable_shared_from_this<Run<Progress, Result>> {
 public:
  using Spec = RestoreRunSpec<Progress, Result>;
  using Outcome = typename Spec::Outcome;

  Run(RestoreOrchestrator& road, Spec spec) : road_(road), alive_(road.alive_), spec_(std::move(spec)) {}

  void start() {
    if (const auto running = road_.registry_.activeForSet(spec_.setId)) {
      if (spec_.onRefused) spec_.onRefused(*running);
      return;
    }
    if (spec_.startNotice) road_.notify(spec_.startNotice);
    const BackupJob job = road_.begin(spec_.setId, spec_.setName, spec_.totalBytes, spec_.itemCount, spec_.token);
    jobId_ = job.id();
    const CancellationToken token = road_.registry_.tokenFor(jobId_).value_or(CancellationToken());
    auto self = this->shared_from_this();
    pacer_ = std::make_shared<restore_road_detail::ProgressPacer>(road_.loop_, [self] { self->deliver(); });
    if (spec_.onStarted) spec_.onStarted(jobId_);
    runtime::EventLoop& loop = road_.loop_;
    try {
      road_.executor_.runBlocking([self, token, &loop] {
        Outcome outcome;
        try {
          outcome.result = self->spec_.run(token, [self](const Progress& p) { self->report(p); });
          outcome.end = RestoreRunEnd::finished;
        } catch (...) {
          outcome.exception = std::current_exception();
          const bool cancelled = restore_road_detail::isCancellation(outcome.exception);
          outcome.end = cancelled ? RestoreRunEnd::cancelled : RestoreRunEnd::failed;
          if (!cancelled) outcome.error = exceptionWhat(outcome.exception);
        }
        loop.post([self, outcome = std::move(outcome)]() mutable { self->finish(std::move(outcome)); });
      });
    } catch (...) {
      Outcome outcome;
      outcome.exception = std::current_exception();
      outcome.error = exceptionWhat(outcome.exception);
      finish(std::move(outcome));
    }
  }

 private:
  bool alive() const { return !alive_.expired(); }

  // Worker: keeps the newest record and asks the pacer for a delivery.
  void report(const Progress& p) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      latest_ = p;
      ++reported_;
    }
    pacer_->reportWaiting();
  }

  // Loop: the newest record not yet delivered, if any.
  void deliver() {
    std::optional<Progress> p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (delivered_ == reported_) return;
      delivered_ = reported_;
      p = latest_;
    }
    if (!p || !alive()) return;
    if (spec_.progressUpdate) road_.update(jobId_, spec_.progressUpdate(*p));
    if (spec_.onProgress) spec_.onProgress(*p);
  }

  void finish(Outcome outcome) {
    if (pacer_) pacer_->stop();
    deliver();
    {
      std::lock_guard<std::mutex> lock(mu_);
      outcome.lastProgress = latest_;
    }
    restore_road_detail::logRunEnd(jobId_,
                                   outcome.end == RestoreRunEnd::finished    ? "finished"
                                   : outcome.end == RestoreRunEnd::cancelled ? "cancelled"
                                                                             : "failed",
                                   outcome.error);
    if (!alive()) return;  // the road is gone, and its registry with it
    try {
      if (spec_.outcomeNotice) road_.notify(spec_.outcomeNotice(outcome));
      if (spec_.onFinished) spec_.onFinished(outcome);
    } catch (...) {
      restore_road_detail::logRunEnd(jobId_, "outcome not shown", exceptionWhat(std::current_exception()));
    }
    if (alive() && !jobId_.empty()) road_.end(jobId_);
  }

  RestoreOrchestrator& road_;
  std::weak_ptr<bool> alive_;
  Spec spec_;
  std::string jobId_;
  std::shared_ptr<restore_road_detail::ProgressPacer> pacer_;
  std::mutex mu_;
  std::optional<Progress> latest_;
  std::uint64_t reported_ = 0;
  std::uint64_t delivered_ = 0;
};

template <class Progress, class Result>
void RestoreOrchestrator::runRestore(RestoreRunSpec<Progress, Result> spec) {
  std::make_shared<Run<Progress, Result>>(*this, std::move(spec))->start();
}

}  // namespace corvane
