#pragma once
// RateLimiter caps the upload rate of one backend: a token bucket holding at
// most one second's worth of bytes, which may run into a debt of at most one
// second's worth after a large piece. A backend calls acquire(n) before n
// bytes go out. Limits are configured in bits per second (fromMbps for the
// application-wide setting, fromKbps for one backup set).
//
// Thread-safe: the bucket's state is guarded, and the lock is not held while
// a caller sleeps. Callers that wait at the same time each compute their wait
// from the balance they saw, so with several uploads in flight the cap is
// approximate (never more than one extra second's worth per waiter).
// Cost: constant per call, plus the wait itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/cancellation.h"

namespace corvane {

// Time source and sleeper of a limiter; tests supply a fake that advances
// when asked to sleep.
class LimiterClock {
 public:
  virtual ~LimiterClock() = default;
  virtual std::int64_t nowMicros() = 0;  // microseconds since the epoch
  virtual void sleepFor(std::chrono::milliseconds duration) = 0;
};

std::shared_ptr<LimiterClock> systemLimiterClock();

class RateLimiter {
 public:
  // bytesPerSecond <= 0 means unlimited.
  explicit RateLimiter(std::int64_t bytesPerSecond, std::shared_ptr<LimiterClock> clock = systemLimiterClock());

  static std::shared_ptr<RateLimiter> fromMbps(std::int64_t megabitsPerSecond,
                                               std::shared_ptr<LimiterClock> clock = systemLimiterClock());
  static std::shared_ptr<RateLimiter> fromKbps(std::int64_t kilobitsPerSecond,
                                               std::shared_ptr<LimiterClock> clock = systemLimiterClock());

  // Returns when `bytes` may be sent. Never fails.
  void acquire(std::int64_t bytes);
  // The same for a run that may be cancelled: the wait goes in steps of at
  // most kCancelStep, and BackupCancelledException is raised as soon as
  // `cancel` is cancelled (also before any wait), so a paced upload stops
  // within a step of the request instead of after its whole wait.
  void acquire(std::int64_t bytes, const std::optional<CancellationToken>& cancel);

  static constexpr std::chrono::milliseconds kCancelStep{100};

  std::int64_t rate() const { return rate_; }
  std::int64_t capacity() const { return capacity_; }
  double balance() const;

 private:
  void refillLocked();

  const std::int64_t rate_;
  const std::int64_t capacity_;
  std::shared_ptr<LimiterClock> clock_;
  mutable std::mutex mutex_;
  double balance_;
  std::int64_t lastRefillMicros_;
};

}  // namespace corvane
