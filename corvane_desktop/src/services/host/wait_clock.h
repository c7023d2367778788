#pragma once
// The clock of the waits on Windows tools (a checkpoint merge, an exposed
// shadow copy): monotonic milliseconds and a sleep. Tests inject
// FakeWaitClock, whose sleep only moves its time, so a 300-second wait runs
// at once. Any thread for the real clock; the fake is for one test thread.

#include <chrono>
#include <cstdint>
#include <thread>

namespace corvane {

class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual std::int64_t nowMs() = 0;
  virtual void sleepMs(std::int64_t ms) = 0;
};

class SystemWaitClock final : public WaitClock {
 public:
  std::int64_t nowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleepMs(std::int64_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  static SystemWaitClock& instance() {
    static SystemWaitClock clock;
    return clock;
  }
};

class FakeWaitClock final : public WaitClock {
 public:
  std::int64_t nowMs() override { return now_; }
  void sleepMs(std::int64_t ms) override {
    now_ += ms;
    ++sleeps_;
  }
  int sleeps() const { return sleeps_; }

 private:
  std::int64_t now_ = 0;
  int sleeps_ = 0;
};

}  // namespace corvane
