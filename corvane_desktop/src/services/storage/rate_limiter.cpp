/*
 * Paces senders with a token bucket counted in bytes. acquire refills the bucket from the time
 * passed, takes the bytes at once when they are there, and otherwise sleeps for the shortfall and
 * charges them afterwards. The balance and the time of the last refill change together under one
 * mutex, which is released during the sleep. Time comes from an injected clock, by default a
 * single system clock shared by the process.
 */
#include "services/storage/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace corvane {

namespace {

class SystemLimiterClock : public LimiterClock {
 public:
  std::int64_t nowMicros() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<LimiterClock> systemLimiterClock() {
  static const auto clock = std::make_shared<SystemLimiterClock>();
  return clock;
}

// The initializers depend on the order of declaration: capacity_ reads rate_, balance_ reads
// capacity_, and lastRefillMicros_ reads clock_, as `clock` has been moved from. The bucket starts
// full.
RateLimiter::RateLimiter(std::int64_t bytesPerSecond, std::shared_ptr<LimiterClock> clock)
    : rate_(std::max<std::int64_t>(0, bytesPerSecond)),
      capacity_(rate_ >= 1 ? rate_ : 0),
      clock_(std::move(clock)),
      balance_(static_cast<double>(capacity_)),
      lastRefillMicros_(clock_->nowMicros()) {}

std::shared_ptr<RateLimiter> RateLimiter::fromMbps(std::int64_t megabitsPerSecond,
                                                   std::shared_ptr<LimiterClock> clock) {
  // 125000 is 1,000,000 bits divided by 8, so 8 Mbps becomes 1,000,000 bytes per second.
  return std::make_shared<RateLimiter>(megabitsPerSecond > 0 ? megabitsPerSecond * 125000 : 0, std::move(clock));
}

std::shared_ptr<RateLimiter> RateLimiter::fromKbps(std::int64_t kilobitsPerSecond,
                                                   std::shared_ptr<LimiterClock> clock) {
  return std::make_shared<RateLimiter>(kilobitsPerSecond > 0 ? kilobitsPerSecond * 125 : 0, std::move(clock));
}

double RateLimiter::balance() const {
  std::lock_guard lock(mutex_);
  return balance_;
}

void RateLimiter::refillLocked() {
  if (capacity_ == 0) return;
  const std::int64_t now = clock_->nowMicros();
  const std::int64_t elapsed = now - lastRefillMicros_;
  // When no time passed, or the clock was set back, nothing changes, so a debt stays until time
  // moves on.
  if (elapsed <= 0) return;
  // Microseconds times bytes per second, over a million: 250,000 µs at 2000 bytes per second adds
  // 500 bytes.
  balance_ += static_cast<double>(elapsed) * static_cast<double>(rate_) / 1e6;
  // The floor of 0 clears any debt at the first refill after time passed.
  balance_ = std::clamp(balance_, 0.0, static_cast<double>(capacity_));
  lastRefillMicros_ = now;
}

void RateLimiter::acquire(std::int64_t bytes) { acquire(bytes, std::nullopt); }

void RateLimiter::acquire(std::int64_t bytes, const std::optional<CancellationToken>& cancel) {
  throwIfCancelled(cancel);
  if (rate_ <= 0 || bytes <= 0) return;
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(mutex_);
    refillLocked();
    if (balance_ >= static_cast<double>(bytes)) {
      balance_ -= static_cast<double>(bytes);
      return;
    }
    // Rounded up so the wait is not short of the missing bytes. For 2500 bytes with 1000 in the
    // bucket at 1000 per second it is 1500 ms.
    wait = std::chrono::milliseconds(static_cast<std::int64_t>(
        std::ceil((static_cast<double>(bytes) - balance_) * 1000.0 / static_cast<double>(rate_))));
  }
  if (!cancel) {
    clock_->sleepFor(wait);
  } else {
    // A cancelled wait takes nothing from the bucket: the bytes never go.
    while (wait.count() > 0) {
      // A wait of 250 ms sleeps 100, 100 and 50 ms, checking for cancellation after each.
      const auto step = std::min(wait, kCancelStep);
      clock_->sleepFor(step);
      wait -= step;
      cancel->throwIfCancelled();
    }
  }
  // The balance is not tested again after the wait, as another caller may have used the refill;
  // the charge may go negative, and the clamp limits that debt to one second's worth.
  std::lock_guard lock(mutex_);
  refillLocked();
  balance_ = std::clamp(balance_ - static_cast<double>(bytes), -static_cast<double>(rate_),
                        static_cast<double>(capacity_));
}

}  // namespace corvane
