/*
 * Runs posted tasks and timers on the caller's thread against a clock that moves only on request.
 * Tasks wait in a queue; timers wait in a map sorted by due time. Advancing drains the queue, then
 * repeatedly takes the earliest due timer, moves the clock to it, runs it and drains the queue
 * again. The mutex guards only the containers and is released before a callback runs, so callbacks
 * may post tasks or start timers.
 */
#include "services/runtime/manual_loop.h"

#include <exception>
#include <iostream>

#include "common/visible_text.h"

namespace corvane::runtime {

ManualClock::ManualClock(SystemTime start) : wall_(start) {}

SystemTime ManualClock::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

std::int64_t ManualClock::monotonicMs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return monotonicMs_;
}

void ManualClock::advance(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ += d;
  monotonicMs_ += d.count();
}

void ManualClock::setNow(SystemTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ = t;
}

void ManualLoop::post(Task task) {
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.push_back(std::move(task));
}

TimerHandle ManualLoop::runAfter(std::chrono::milliseconds delay, Task task) {
  TimerHandle handle(std::make_shared<std::atomic<bool>>(false));
  std::lock_guard<std::mutex> lock(mu_);
  // The sequence number keeps timers with equal due times apart and fires them in the order they
  // were created.
  timers_.emplace(std::make_pair(clock_.monotonicMs() + delay.count(), sequence_++),
                  Timer{std::move(task), std::chrono::milliseconds(0), handle});
  return handle;
}

TimerHandle ManualLoop::runEvery(std::chrono::milliseconds period, Task task) {
  // A zero period would re-arm at the same due time forever, and advance() would never return.
  if (period <= std::chrono::milliseconds(0)) period = std::chrono::milliseconds(1);
  TimerHandle handle(std::make_shared<std::atomic<bool>>(false));
  std::lock_guard<std::mutex> lock(mu_);
  timers_.emplace(std::make_pair(clock_.monotonicMs() + period.count(), sequence_++),
                  Timer{std::move(task), period, handle});
  return handle;
}

int ManualLoop::runUntilIdle() {
  int ran = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    ++ran;
    try {
      task();
    } catch (const std::exception& e) {
      std::cerr << "ManualLoop: a task raised: " << oneLineText(e.what()) << std::endl;
    }
  }
}

void ManualLoop::advance(std::chrono::milliseconds d) {
  // Tasks already queued run at the old time, so timers they start count from before the move.
  runUntilIdle();
  const std::int64_t target = clock_.monotonicMs() + d.count();
  for (;;) {
    Timer timer;
    std::int64_t due = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (timers_.empty() || timers_.begin()->first.first > target) break;
      auto first = timers_.begin();
      due = first->first.first;
      timer = std::move(first->second);
      timers_.erase(first);
      // A cancelled timer is dropped here without being re-armed or moving the clock.
      if (timer.handle.cancelled()) continue;
      if (timer.period.count() > 0) {
        // Re-armed from its due time before it runs: with a 100 ms period, advancing 250 ms from 0
        // fires at 100 and 200 and leaves 300 pending.
        timers_.emplace(std::make_pair(due + timer.period.count(), sequence_++), timer);
      }
    }
    const std::int64_t now = clock_.monotonicMs();
    if (due > now) clock_.advance(std::chrono::milliseconds(due - now));
    try {
      timer.task();
    } catch (const std::exception& e) {
      std::cerr << "ManualLoop: a timer raised: " << oneLineText(e.what()) << std::endl;
    }
    runUntilIdle();
  }
  const std::int64_t now = clock_.monotonicMs();
  if (target > now) clock_.advance(std::chrono::milliseconds(target - now));
  runUntilIdle();
}

std::size_t ManualLoop::pendingTimers() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  // Cancelled timers stay in the map until advance() reaches them, so they are skipped here.
  for (const auto& [key, timer] : timers_)
    if (!timer.handle.cancelled()) ++n;
  return n;
}

}  // namespace corvane::runtime
