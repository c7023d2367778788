/*
 * Checks the limiter's conversions, waits and debt against a fake clock, so that waits are exact
 * and no test really sleeps. The clock records each requested sleep and moves its time forward by
 * that amount, which the limiter then sees as elapsed time for its next refill. Tests compare the
 * recorded sleeps and the balance with values worked out by hand.
 */
#include "services/storage/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// Time stands still until someone sleeps; sleeping advances it exactly.
class FakeClock : public LimiterClock {
 public:
  std::int64_t nowMicros() override { return now_.load(); }
  void sleepFor(std::chrono::milliseconds d) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
    }
    // Sleeps of several threads add up instead of overlapping, so in the concurrent test time
    // advances by the sum of the waits. The mutex guards only the list; the time is atomic.
    now_ += d.count() * 1000;
  }
  void advance(std::chrono::milliseconds d) { now_ += d.count() * 1000; }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::atomic<std::int64_t> now_{1'700'000'000'000'000};
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

using ms = std::chrono::milliseconds;

TEST(RateLimiterTest, ConvertsBitRatesToBytesPerSecond) {
  auto clock = std::make_shared<FakeClock>();
  EXPECT_EQ(RateLimiter::fromMbps(8, clock)->rate(), 1'000'000);
  EXPECT_EQ(RateLimiter::fromKbps(8, clock)->rate(), 1'000);
  EXPECT_EQ(RateLimiter::fromKbps(8, clock)->capacity(), 1'000);
  // Zero and negative settings both mean no limit, so even a billion bytes must pass without a
  // sleep.
  for (std::int64_t off : {0, -1, -100}) {
    auto mbps = RateLimiter::fromMbps(off, clock);
    auto kbps = RateLimiter::fromKbps(off, clock);
    EXPECT_EQ(mbps->rate(), 0);
    EXPECT_EQ(kbps->capacity(), 0);
    mbps->acquire(1'000'000'000);
    kbps->acquire(1);
  }
  EXPECT_TRUE(clock->sleeps().empty()) << "an unlimited limiter never waits";
}

TEST(RateLimiterTest, AFullBucketPassesOneSecondsWorthThenWaitsForTheShortfall) {
  auto clock = std::make_shared<FakeClock>();
  RateLimiter limiter(1000, clock);
  limiter.acquire(1000);
  EXPECT_TRUE(clock->sleeps().empty());
  limiter.acquire(1);
  EXPECT_EQ(clock->sleeps(), std::vector<ms>{ms(1)});  // ceil(1000 / 1000)
  // A request for no bytes returns before the bucket is looked at, though the bucket is empty
  // here.
  limiter.acquire(0);
  EXPECT_EQ(clock->sleeps().size(), 1u);
}

TEST(RateLimiterTest, APieceLargerThanTheBucketWaitsAtOnceAndLeavesABoundedDebt) {
  auto clock = std::make_shared<FakeClock>();
  RateLimiter limiter(1000, clock);
  // The full bucket covers 1000 of the 2500 bytes, leaving 1500 ms to wait. That sleep refills the
  // bucket to its cap of 1000, and charging 2500 would give -1500, which is held at -1000.
  limiter.acquire(2500);
  EXPECT_EQ(clock->sleeps(), std::vector<ms>{ms(1500)});
  EXPECT_DOUBLE_EQ(limiter.balance(), -1000.0);
  // Any time passing clears the debt; the next wait starts from at least 0.
  clock->advance(ms(1));
  // The 1 ms adds one byte to -1000 and the floor lifts the result to 0, so all 500 bytes are
  // missing and the wait is 500 ms.
  limiter.acquire(500);
  EXPECT_EQ(clock->sleeps().back(), ms(500));
  EXPECT_GE(limiter.balance(), -1000.0);
}

TEST(RateLimiterTest, RefillsWithElapsedTimeUpToCapacity) {
  auto clock = std::make_shared<FakeClock>();
  RateLimiter limiter(2000, clock);
  limiter.acquire(2000);
  clock->advance(ms(250));  // 500 bytes back
  limiter.acquire(500);
  EXPECT_TRUE(clock->sleeps().empty());
  clock->advance(ms(10'000));  // would be 20,000 but the bucket holds 2,000
  limiter.acquire(2000);
  EXPECT_TRUE(clock->sleeps().empty());
  EXPECT_DOUBLE_EQ(limiter.balance(), 0.0);
}

// The threads ask for 8 * 50 * 700 = 280,000 bytes against a bucket of 10,000, and time moves only
// through sleeps, so some caller must have waited.
TEST(RateLimiterTest, ConcurrentCallersAllGetThroughAndTheDebtStaysBounded) {
  auto clock = std::make_shared<FakeClock>();
  RateLimiter limiter(10'000, clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) limiter.acquire(700);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(limiter.balance(), -10'000.0);
  EXPECT_LE(limiter.balance(), 10'000.0);
  EXPECT_FALSE(clock->sleeps().empty());
}

}  // namespace
}  // namespace corvane
