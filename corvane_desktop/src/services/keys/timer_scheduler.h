#pragma once
// Delayed tasks, behind one narrow interface so that code with a debounce
// (the credential vault) can be tested with a clock the test moves.
//
// ThreadTimerScheduler runs every task on one background thread of its own;
// schedule and cancel may be called from any thread. Destroying it drops the
// tasks that have not started and waits for a running one.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace corvane {

class TimerScheduler {
 public:
  using TimerId = std::uint64_t;
  virtual ~TimerScheduler() = default;
  virtual TimerId schedule(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // True when the task was removed before it started; false when it has
  // started, finished or was never scheduled.
  virtual bool cancel(TimerId id) = 0;
};

class ThreadTimerScheduler : public TimerScheduler {
 public:
  ThreadTimerScheduler();
  ~ThreadTimerScheduler() override;
  TimerId schedule(std::chrono::milliseconds delay, std::function<void()> task) override;
  bool cancel(TimerId id) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point due;
    std::function<void()> task;
  };
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<TimerId, Entry> tasks_;
  TimerId nextId_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvane
