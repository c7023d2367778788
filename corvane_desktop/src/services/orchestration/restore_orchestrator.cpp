/*
 * Keeps the registry of running restores in step with the hooks, and paces progress deliveries
 * onto the loop. A change is made in the registry first and announced after it, while the ending
 * hook runs before the job is removed. The pacer holds only timing state under its mutex; the
 * progress record stays with the run that supplied the delivery function.
 */
#include "services/orchestration/restore_orchestrator.h"

#include "services/orchestration/orchestration_log.h"

namespace corvane {

RestoreOrchestrator::RestoreOrchestrator(runtime::EventLoop& loop, const runtime::Clock& clock,
                                         runtime::Executor& executor, RestoreOrchestratorSeams hooks)
    : loop_(loop), executor_(executor), hooks_(std::move(hooks)), registry_(clock) {}

RestoreOrchestrator::~RestoreOrchestrator() { *alive_ = false; }

BackupJob RestoreOrchestrator::begin(const std::string& setId, const std::string& setName, std::int64_t totalBytes,
                                     std::int64_t itemCount, std::optional<CancellationToken> token) {
  BackupJob job = registry_.begin(setId, setName, totalBytes, itemCount, std::move(token));
  if (hooks_.changed) hooks_.changed();
  return job;
}

void RestoreOrchestrator::update(const std::string& jobId, const RestoreProgressUpdate& update) {
  if (registry_.update(jobId, update) && hooks_.changed) hooks_.changed();
}

std::optional<std::string> RestoreOrchestrator::cancel(const std::string& setId) { return registry_.cancel(setId); }

void RestoreOrchestrator::end(const std::string& jobId) {
  // Job and progress are looked up while still registered, since the hook needs both.
  if (hooks_.ending) {
    const auto progress = registry_.progressFor(jobId);
    for (const BackupJob& job : registry_.jobs())
      if (job.id() == jobId && progress) hooks_.ending(job, *progress);
  }
  if (registry_.end(jobId) && hooks_.changed) hooks_.changed();
}

void RestoreOrchestrator::notify(const std::optional<RestoreNotice>& notice) {
  if (notice && hooks_.notify) hooks_.notify(notice->title, notice->body);
}

namespace restore_road_detail {

// Rethrowing is how the type behind an exception_ptr is found. The pointer must not be null.
bool isCancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const BackupCancelledException&) {
    return true;
  } catch (...) {
  }
  return false;
}

void logRunEnd(const std::string& jobId, const char* how, const std::string& detail) {
  // A line for whoever diagnoses the run: the command line keeps it out of
  // the terminal, which has the command's own result line.
  logRunSummary("RestoreRun: " + jobId + " " + how + (detail.empty() ? "" : " - " + detail));
}

ProgressPacer::ProgressPacer(runtime::EventLoop& loop, std::function<void()> deliver, std::chrono::milliseconds gap)
    : loop_(loop), deliver_(std::move(deliver)), gap_(gap) {}

void ProgressPacer::reportWaiting() {
  std::lock_guard<std::mutex> lock(mu_);
  // A delivery already scheduled will pick up the newest record, so further reports add no task.
  if (stopped_ || scheduled_) return;
  scheduled_ = true;
  const auto now = std::chrono::steady_clock::now();
  const auto due = last_ + gap_;
  // A weak reference keeps a queued delivery from prolonging the pacer's life.
  std::weak_ptr<ProgressPacer> weak = weak_from_this();
  auto fire = [weak] {
    if (auto self = weak.lock()) self->fire();
  };
  if (last_ == std::chrono::steady_clock::time_point{} || now >= due) {
    loop_.post(std::move(fire));
  } else {
    // Rounded up so the timer is not set short of the gap: 59.3 ms left waits 60 ms.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    timer_ = loop_.runAfter(wait, std::move(fire));
  }
}

void ProgressPacer::fire() {
  std::function<void()> deliver;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    // Cleared before delivering, so a report arriving meanwhile schedules another delivery.
    scheduled_ = false;
    last_ = std::chrono::steady_clock::now();
    deliver = deliver_;
  }
  // Called without the mutex, because the delivery may lead back into the pacer, which would
  // deadlock.
  if (deliver) deliver();
}

void ProgressPacer::stop() {
  std::function<void()> drop;
  runtime::TimerHandle timer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    // Also breaks the ownership cycle between the run and its pacer.
    drop = std::move(deliver_);  // it holds the run; released outside the lock
    deliver_ = nullptr;
    timer = timer_;
  }
  timer.cancel();
}

}  // namespace restore_road_detail

}  // namespace corvane
