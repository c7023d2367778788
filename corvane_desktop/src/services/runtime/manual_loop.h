#pragma once
// The virtual-time seams of tests: ManualClock, ManualLoop and
// ManualExecutor. Nothing runs and no time passes until the test says so, so
// a test of a 60-second timer or of the 250 ms progress rule never sleeps.
//
//  - ManualClock: wall time and monotonic time that move only by advance()
//    (or setNow() for the wall time alone, as when the user sets the clock).
//  - ManualLoop: posted tasks wait until runUntilIdle(); advance(d) moves
//    the clock through every timer due within d, in due order, running each
//    at its due time followed by the tasks it posted.
//  - ManualExecutor: blocking work and the database lane both become tasks of
//    the loop, in the order given, so a whole backup road runs on the test's
//    thread, deterministically.
//
// Meant for one test thread; post() may also be called from other threads.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "services/runtime/clock.h"
#include "services/runtime/event_loop.h"
#include "services/runtime/executor.h"

namespace corvane::runtime {

class ManualClock : public Clock {
 public:
  explicit ManualClock(SystemTime start = fromEpochMillis(1767225600000));  // 2026-01-01T00:00:00Z
  SystemTime now() const override;
  std::int64_t monotonicMs() const override;

  void advance(std::chrono::milliseconds d);
  // Sets the wall clock only; monotonic time does not move.
  void setNow(SystemTime t);

 private:
  mutable std::mutex mu_;
  SystemTime wall_;
  std::int64_t monotonicMs_ = 0;
};

class ManualLoop : public EventLoop {
 public:
  explicit ManualLoop(ManualClock& clock) : clock_(clock) {}

  void post(Task task) override;
  TimerHandle runAfter(std::chrono::milliseconds delay, Task task) override;
  TimerHandle runEvery(std::chrono::milliseconds period, Task task) override;

  // Runs queued tasks, and those they post, until none is left; answers how many ran.
  int runUntilIdle();
  // Moves time forward by d, firing the timers due on the way.
  void advance(std::chrono::milliseconds d);
  // Timers not yet cancelled.
  std::size_t pendingTimers() const;
  ManualClock& clock() { return clock_; }

 private:
  struct Timer {
    Task task;
    std::chrono::milliseconds period{0};
    TimerHandle handle;
  };
  ManualClock& clock_;
  mutable std::mutex mu_;
  std::deque<Task> tasks_;
  std::map<std::pair<std::int64_t, std::uint64_t>, Timer> timers_;  // by monotonic due, then order
  std::uint64_t sequence_ = 0;
};

class ManualExecutor : public Executor {
 public:
  explicit ManualExecutor(ManualLoop& loop) : loop_(loop) {}
  void runBlocking(std::function<void()> work) override { loop_.post(std::move(work)); }
  void runOnDatabase(std::function<void()> work) override { loop_.post(std::move(work)); }

 private:
  ManualLoop& loop_;
};

}  // namespace corvane::runtime
