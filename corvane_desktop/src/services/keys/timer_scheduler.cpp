/*
 * Runs delayed tasks on one worker thread that sleeps until the earliest due time. schedule() and
 * cancel() edit the task map under the mutex that run() holds except while it waits or executes a
 * task.
 */
#include "services/keys/timer_scheduler.h"

#include <iostream>

#include "common/visible_text.h"

namespace corvane {

ThreadTimerScheduler::ThreadTimerScheduler() : thread_([this] { run(); }) {}

ThreadTimerScheduler::~ThreadTimerScheduler() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks_.clear();
  }
  changed_.notify_all();
  thread_.join();
}

TimerScheduler::TimerId ThreadTimerScheduler::schedule(std::chrono::milliseconds delay, std::function<void()> task) {
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    tasks_[id] = Entry{Clock::now() + delay, std::move(task)};
  }
  // Wakes the worker even from a timed wait, since the new task may be due before the one it is
  // waiting for.
  changed_.notify_all();
  return id;
}

bool ThreadTimerScheduler::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  return tasks_.erase(id) > 0;
}

void ThreadTimerScheduler::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (tasks_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto next = tasks_.begin();
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      // The strict comparison keeps the lower id on a tie, so tasks with equal due times run in
      // the order they were scheduled.
      if (it->second.due < next->second.due) next = it;
    }
    if (Clock::now() < next->second.due) {
      changed_.wait_until(lock, next->second.due);
      continue;
    }
    // Removed before it runs, so cancel() reports false from here on.
    std::function<void()> task = std::move(next->second.task);
    tasks_.erase(next);
    // Running unlocked lets a task call schedule() or cancel() itself without deadlocking.
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::cerr << "ThreadTimerScheduler: task failed: " << oneLineText(e.what()) << std::endl;
    }
    lock.lock();
  }
}

}  // namespace corvane
