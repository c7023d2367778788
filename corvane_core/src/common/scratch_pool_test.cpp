#include "common/scratch_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvane {
namespace {

constexpr std::size_t kGranule = ScratchBuffer::kScratchGranule;

// Gives back, idle in the pool, one buffer of each capacity.
void leaveIdle(ScratchPool& pool, const std::vector<std::size_t>& capacities) {
  std::vector<ScratchPool::Lease> leases;
  for (std::size_t c : capacities) {
    leases.push_back(pool.borrow(c));
    leases.back().buffer().take(c);
  }
}

TEST(ScratchPool, LendsTheSmallestIdleBufferThatFitsElseTheLargest) {
  ScratchPool pool(16 * kGranule);
  leaveIdle(pool, {kGranule, 4 * kGranule, 8 * kGranule});
  ASSERT_EQ(pool.idleBuffers(), 3u);
  struct Case {
    std::size_t size;
    std::size_t lent;  // the capacity of the buffer lent
  } cases[] = {{1, kGranule}, {kGranule + 1, 4 * kGranule}, {5 * kGranule, 8 * kGranule}, {12 * kGranule, 8 * kGranule}};
  for (const Case& c : cases) {
    ScratchPool::Lease lease = pool.borrow(c.size);
    EXPECT_EQ(lease.buffer().capacity(), c.lent) << c.size;
  }
  // Every lease went back: still three buffers, none added.
  EXPECT_EQ(pool.idleBuffers(), 3u);
  EXPECT_EQ(pool.idleBytes(), 13 * kGranule);
}

TEST(ScratchPool, FreesWhatItMustNotKeepAndNeverHoldsMoreBuffersThanWereLentAtOnce) {
  ScratchPool pool(4 * kGranule);
  leaveIdle(pool, {kGranule, 5 * kGranule, 0});
  // Too large to keep, and never grown: both freed on their way back.
  EXPECT_EQ(pool.idleBuffers(), 1u);
  EXPECT_EQ(pool.idleBytes(), kGranule);

  // A burst of five lent at once leaves no more than two behind.
  ScratchPool keepsTwo(4 * kGranule, 2);
  leaveIdle(keepsTwo, {kGranule, kGranule, kGranule, kGranule, kGranule});
  EXPECT_EQ(keepsTwo.idleBuffers(), 2u);

  // Eight threads borrowing in turn hold at most eight buffers between them.
  std::atomic<int> inUse{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Counted from before the borrow to after the giving back.
        const int now = ++inUse;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        {
          const std::size_t size = static_cast<std::size_t>((t + i) % 4 + 1) * kGranule / 2;
          ScratchPool::Lease lease = pool.borrow(size);
          lease.buffer().take(size)[0] = 1;
        }
        --inUse;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(pool.idleBuffers(), static_cast<std::size_t>(most.load()));
  EXPECT_LE(pool.idleBytes(), pool.idleBuffers() * 2 * kGranule);
}

}  // namespace
}  // namespace corvane
