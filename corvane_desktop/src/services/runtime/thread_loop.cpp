/*
 * Runs queued tasks and timers on one thread, with a mutex guarding the queue, the timer map and
 * the stop flag. Each turn of loop() takes the oldest task, or with none queued the earliest timer
 * if it is due, or else sleeps. Callbacks and the done predicate run with the mutex released, so
 * they can post, add timers or stop the loop themselves.
 */
#include "services/runtime/thread_loop.h"

#include <exception>
#include <iostream>

#include "common/visible_text.h"

namespace corvane::runtime {

namespace {
void runGuarded(const Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::cerr << "ThreadLoop: a task raised: " << oneLineText(e.what()) << std::endl;
  } catch (...) {
    std::cerr << "ThreadLoop: a task raised an unknown error" << std::endl;
  }
}
}  // namespace

void ThreadLoop::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

TimerHandle ThreadLoop::addTimer(SteadyTime due, std::chrono::milliseconds period, Task task) {
  TimerHandle handle(std::make_shared<std::atomic<bool>>(false));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The sequence number keeps keys distinct: without it, emplace would drop a second timer with
    // the same due time.
    timers_.emplace(std::make_pair(due, sequence_++), Timer{std::move(task), period, handle});
  }
  wake_.notify_all();
  return handle;
}

TimerHandle ThreadLoop::runAfter(std::chrono::milliseconds delay, Task task) {
  return addTimer(std::chrono::steady_clock::now() + delay, std::chrono::milliseconds(0), std::move(task));
}

TimerHandle ThreadLoop::runEvery(std::chrono::milliseconds period, Task task) {
  // A period of 0 marks a one-shot timer, so one that is not positive becomes 1 ms to keep
  // repeating.
  if (period <= std::chrono::milliseconds(0)) period = std::chrono::milliseconds(1);
  return addTimer(std::chrono::steady_clock::now() + period, period, std::move(task));
}

void ThreadLoop::run() { loop({}); }

void ThreadLoop::runUntil(const std::function<bool()>& done) { loop(done); }

void ThreadLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void ThreadLoop::loop(const std::function<bool()>& done) {
  // Checked before the first wait, since a condition already met may bring no task to wake the
  // loop.
  if (done && done()) return;
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = false;
  while (!stopping_) {
    if (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      runGuarded(task);
      if (done && done()) return;
      lock.lock();
      continue;
    }
    if (!timers_.empty()) {
      auto first = timers_.begin();
      const SteadyTime due = first->first.first;
      if (due <= std::chrono::steady_clock::now()) {
        Timer timer = std::move(first->second);
        timers_.erase(first);
        if (timer.handle.cancelled()) continue;
        if (timer.period.count() > 0) {
          // A tick that came late does not make the next ones bunch up.
          SteadyTime next = due + timer.period;
          const SteadyTime now = std::chrono::steady_clock::now();
          // With a 5 ms period, a tick due at 100 and taken at 112 would be next due at 105,
          // already past, so it moves to 117.
          if (next <= now) next = now + timer.period;
          timers_.emplace(std::make_pair(next, sequence_++), timer);
        }
        lock.unlock();
        // Asked again because another thread can cancel the timer after the first check.
        if (!timer.handle.cancelled()) runGuarded(timer.task);
        if (done && done()) return;
        lock.lock();
        continue;
      }
      wake_.wait_until(lock, due);
      continue;
    }
    wake_.wait(lock);
  }
}

}  // namespace corvane::runtime
