#pragma once
// startRestoreRun: the one road from a restore page's "start" to the end of
// its run, shared by the file restore and the four server restore pages.
// The page makes its own input checks first; then, in this order:
//  1. the key step (cross_machine_import_helper.h) over `manifest`, when
//     one is given: aborted stops silently; failed stops with the red
//     message of the outcome, or "Import failed." (only while the page
//     lives);
//  2. "Restore already in progress", naming the running job's set, when
//     AppState::isRestoreRunning holds for the set (restore_guard.h); with
//     the page gone, the start is dropped and logged instead;
//  3. `startNotice`, when given, raised as a desktop notification;
//  4. AppState::beginRestore with the set id and name, `totalBytes` and
//     `itemCount`; the job's token from cancellationTokenForRestore;
//     `onStarted(jobId)`;
//  5. `run(token, report)` on a worker of the bridge's executor, never on
//     the GUI thread. `report` may be called from any thread, as often as
//     the runner likes: the newest record reaches the GUI thread at most
//     every 100 ms (and the last one before the outcome), where it feeds
//     AppState::updateRestoreProgress (through `progressUpdate`) and
//     `onProgress`;
//  6. the outcome: finished with the runner's result, cancelled (the run
//     raised BackupCancelledException) or failed (anything else raised, with
//     its text), each with the last progress the runner reported.
//     `outcomeNotice` is raised as a desktop notification even when the page
//     is gone; `onFinished` hears the outcome only while the page lives;
//  7. AppState::endRestore for the job, in every case, last.
// A start that passes step 1 runs even when the page was closed during the
// key step: the user asked for it, and only the page's own views are
// dropped. Once the window's bridge is gone nothing more touches the state.
//
// The page callbacks (`onStarted`, `onProgress`, `onFinished`,
// `onNotStarted`) run on the GUI thread and only while `owner` lives.
// Cancelling stays the page's: confirmStop, then AppState::cancelRestore
// with the set id, which cancels the token; the runner then raises
// BackupCancelledException at its next boundary.
//
// Threads: call on the GUI thread. `run` runs on a worker; everything else
// on the GUI thread. Cost: one worker for the run, one posted task per
// delivered progress record.
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/errors.h"
#include "models/json_reading.h"
#include "runtime/cancellation.h"
#include "services/app_state/restore_registry.h"
#include "ui/widgets/page_context.h"

namespace corvane::ui {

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
};

template <class Progress, class Result>
struct RestoreRunSpec {
  using Report = std::function<void(const Progress&)>;
  using Outcome = RestoreRunOutcome<Progress, Result>;

  // Registration with AppState.
  std::string setId;
  std::string setName;
  std::int64_t totalBytes = 0;
  std::int64_t itemCount = 0;
  // The restore point's resolved manifest map for the key step; none skips it.
  std::optional<Json> manifest;
  // The run, on a worker. Raises BackupCancelledException when cancelled.
  std::function<Result(const CancellationToken& token, const Report& report)> run;
  // The state's record of one progress report (GUI thread); none: no update.
  std::function<RestoreProgressUpdate(const Progress&)> progressUpdate;
  // Raised when the run is registered; none: nothing.
  std::optional<RestoreNotice> startNotice;
  // The notification of the outcome (GUI thread, also with the page gone);
  // none: nothing.
  std::function<std::optional<RestoreNotice>(const Outcome&)> outcomeNotice;
  // Page callbacks, GUI thread, only while the page lives.
  std::function<void(const std::string& jobId)> onStarted;
  std::function<void(const Progress&)> onProgress;
  std::function<void(const Outcome&)> onFinished;
  // The start stopped at step 1 or 2 (nothing was registered).
  std::function<void()> onNotStarted;
};

namespace restore_run_detail {

// Steps 1 and 2; `go` runs on the GUI thread when the run may start,
// `stopped` (only while `owner` lives) when it may not.
void passStartChecks(PageContext& context, QObject* owner, const std::optional<Json>& manifest,
                     const std::string& setId, std::function<void()> go, std::function<void()> stopped);

bool isCancellation(std::exception_ptr error);
void logRunEnd(const std::string& jobId, const char* how, const std::string& detail);

// Hands the newest progress record to the GUI thread at most every `gap`:
// a report while none is due posts a delivery at once; one within the gap
// schedules a single delivery at its end. Any thread; stop() on the GUI
// thread ends the deliveries.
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

template <class Progress, class Result>
class Run : public std::enable_shared_from_this<Run<Progress, Result>> {
 public:
  using Spec = RestoreRunSpec<Progress, Result>;
  using Outcome = typename Spec::Outcome;

  Run(PageContext& context, QObject* owner, Spec spec)
      : context_(context), bridge_(&context.bridge), owner_(owner), spec_(std::move(spec)) {}

  void start() {
    AppState& state = context_.bridge.state();
    if (spec_.startNotice) state.showNotification(spec_.startNotice->title, spec_.startNotice->body);
    const BackupJob job = state.beginRestore(spec_.setId, spec_.setName, spec_.totalBytes, spec_.itemCount);
    jobId_ = job.id();
    const CancellationToken token = state.cancellationTokenForRestore(jobId_).value_or(CancellationToken());
    auto self = this->shared_from_this();
    pacer_ = std::make_shared<ProgressPacer>(context_.bridge.loop(), [self] { self->deliver(); });
    if (owner_ && spec_.onStarted) spec_.onStarted(jobId_);
    runtime::EventLoop& loop = context_.bridge.loop();
    try {
      context_.bridge.executor().runBlocking([self, token, &loop] {
        Outcome outcome;
        try {
          outcome.result = self->spec_.run(token, [self](const Progress& p) { self->report(p); });
          outcome.end = RestoreRunEnd::finished;
        } catch (...) {
          const std::exception_ptr error = std::current_exception();
          outcome.end = isCancellation(error) ? RestoreRunEnd::cancelled : RestoreRunEnd::failed;
          if (outcome.end == RestoreRunEnd::failed) outcome.error = exceptionWhat(error);
        }
        loop.post([self, outcome = std::move(outcome)]() mutable { self->finish(std::move(outcome)); });
      });
    } catch (...) {
      Outcome outcome;
      outcome.error = exceptionWhat(std::current_exception());
      finish(std::move(outcome));
    }
  }

 private:
  // Worker: keeps the newest record and asks the pacer for a delivery.
  void report(const Progress& p) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      latest_ = p;
      ++reported_;
    }
    pacer_->reportWaiting();
  }

  // GUI thread: the newest record not yet delivered, if any.
  void deliver() {
    std::optional<Progress> p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (delivered_ == reported_) return;
      delivered_ = reported_;
      p = latest_;
    }
    if (!p || !bridge_) return;
    if (spec_.progressUpdate) bridge_->state().updateRestoreProgress(jobId_, spec_.progressUpdate(*p));
    if (owner_ && spec_.onProgress) spec_.onProgress(*p);
  }

  void finish(Outcome outcome) {
    if (pacer_) pacer_->stop();
    deliver();
    {
      std::lock_guard<std::mutex> lock(mu_);
      outcome.lastProgress = latest_;
    }
    logRunEnd(jobId_, outcome.end == RestoreRunEnd::finished    ? "finished"
                      : outcome.end == RestoreRunEnd::cancelled ? "cancelled"
                                                                : "failed",
              outcome.error);
    if (!bridge_) return;  // the window is gone, and the state with it
    try {
      if (spec_.outcomeNotice) {
        if (auto notice = spec_.outcomeNotice(outcome)) bridge_->state().showNotification(notice->title, notice->body);
      }
      if (owner_ && spec_.onFinished) spec_.onFinished(outcome);
    } catch (...) {
      logRunEnd(jobId_, "outcome not shown", exceptionWhat(std::current_exception()));
    }
    if (!jobId_.empty()) bridge_->state().endRestore(jobId_);
  }

  PageContext& context_;
  QPointer<AppStateBridge> bridge_;
  QPointer<QObject> owner_;
  Spec spec_;
  std::string jobId_;
  std::shared_ptr<ProgressPacer> pacer_;
  std::mutex mu_;
  std::optional<Progress> latest_;
  std::uint64_t reported_ = 0;
  std::uint64_t delivered_ = 0;
};

}  // namespace restore_run_detail

template <class Progress, class Result>
void startRestoreRun(PageContext& context, QObject* owner, RestoreRunSpec<Progress, Result> spec) {
  std::optional<Json> manifest = std::move(spec.manifest);
  std::function<void()> stopped = std::move(spec.onNotStarted);
  const std::string setId = spec.setId;
  auto run = std::make_shared<restore_run_detail::Run<Progress, Result>>(context, owner, std::move(spec));
  restore_run_detail::passStartChecks(context, owner, manifest, setId, [run] { run->start(); }, std::move(stopped));
}

}  // namespace corvane::ui
