#pragma once
// ThreadLoop: the real EventLoop. It runs on the thread that calls run() (or
// runUntil()) and sleeps while there is nothing to do; other threads post to
// it. Timers are measured on the steady clock.
//
// run() returns after stop(); runUntil() returns as soon as its predicate,
// checked after every task, is true (the command line drives one backup to
// its end this way). Tasks still queued when the loop is destroyed are
// dropped. A task that raises is logged ("ThreadLoop: ...") and the loop goes on.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "services/runtime/event_loop.h"

namespace corvane::runtime {

class ThreadLoop : public EventLoop {
 public:
  ThreadLoop() = default;
  ThreadLoop(const ThreadLoop&) = delete;
  ThreadLoop& operator=(const ThreadLoop&) = delete;

  void post(Task task) override;
  TimerHandle runAfter(std::chrono::milliseconds delay, Task task) override;
  TimerHandle runEvery(std::chrono::milliseconds period, Task task) override;

  void run();
  void runUntil(const std::function<bool()>& done);
  // Makes run() return after its current task; any thread.
  void stop();

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Timer {
    Task task;
    std::chrono::milliseconds period{0};  // 0: one-shot
    TimerHandle handle;
  };
  TimerHandle addTimer(SteadyTime due, std::chrono::milliseconds period, Task task);
  void loop(const std::function<bool()>& done);

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  // By due time, then by the order added (the sequence number).
  std::map<std::pair<SteadyTime, std::uint64_t>, Timer> timers_;
  std::uint64_t sequence_ = 0;
  bool stopping_ = false;
};

}  // namespace corvane::runtime
