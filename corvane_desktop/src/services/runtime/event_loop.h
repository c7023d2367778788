#pragma once
// EventLoop: where the orchestration's own work runs, one task at a time, in
// the order posted, never two at once. Work that blocks (a backup run, a
// database write, a network call) goes to an Executor instead and posts its
// continuation back here.
//
// post(), runAfter() and runEvery() may be called from any thread. Timers
// fire on the loop; a periodic timer's next tick is one period after the
// tick was due, or one period from now when that has passed already (a loop
// that was busy does not fire a burst of missed ticks). Cancelling
// a timer's handle from the loop guarantees it does not fire afterwards;
// from another thread, a tick already under way still finishes.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace corvane::runtime {

using Task = std::function<void()>;

// A cancellable timer. Copies refer to the same timer; a default handle
// refers to none. Dropping a handle does not cancel the timer.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}

  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool cancelled() const { return !cancelled_ || cancelled_->load(); }
  bool valid() const { return cancelled_ != nullptr; }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Runs `task` on the loop after the tasks posted before it.
  virtual void post(Task task) = 0;
  // Runs `task` once, `delay` from now.
  virtual TimerHandle runAfter(std::chrono::milliseconds delay, Task task) = 0;
  // Runs `task` every `period`, the first time one period from now.
  virtual TimerHandle runEvery(std::chrono::milliseconds period, Task task) = 0;
};

}  // namespace corvane::runtime
