#pragma once
// Clock: the time the orchestration reads. Wall time is one instant, shown in
// local time (job rows, the due rule) or in UTC (leases, queued reports);
// monotonic milliseconds measure intervals (the 250 ms progress rule, lease
// ages in a process) and never go back when the wall clock is set.
//
// SystemClock reads the machine's clocks; tests use ManualClock
// (manual_loop.h), whose time moves only when the test moves it. Any thread.

#include <chrono>
#include <cstdint>

#include "common/time_format.h"
#include "models/iso_time.h"

namespace corvane::runtime {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;
  virtual std::int64_t monotonicMs() const = 0;

  IsoTime localNow() const { return IsoTime::local(now()); }
  IsoTime utcNow() const { return IsoTime::inUtc(now()); }
  std::int64_t epochMs() const { return epochMillis(now()); }
};

class SystemClock : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  std::int64_t monotonicMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // The process-wide instance.
  static SystemClock& instance() {
    static SystemClock clock;
    return clock;
  }
};

}  // namespace corvane::runtime
