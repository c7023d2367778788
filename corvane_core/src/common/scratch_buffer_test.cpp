/*
 * Follows one buffer through first use, reuse, growth and release, comparing addresses and
 * capacities to tell reuse from a new allocation.
 */
#include "common/scratch_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvane {
namespace {

TEST(ScratchBuffer, ReusesItsMemoryUntilALargerSizeIsAskedAndKeepsWhatGrowIsToldToKeep) {
  ScratchBuffer buffer;
  std::span<std::uint8_t> first = buffer.take(100);
  ASSERT_EQ(first.size(), 100u);
  std::fill(first.begin(), first.end(), std::uint8_t{7});
  const std::uint8_t* memory = buffer.data();

  // Smaller and equal sizes, and any size up to the granule, use the same memory.
  EXPECT_EQ(buffer.take(10).data(), memory);
  // take(100) already rounded up to a whole granule, so this still fits.
  EXPECT_EQ(buffer.take(ScratchBuffer::kScratchGranule).data(), memory);
  EXPECT_EQ(buffer.capacity(), ScratchBuffer::kScratchGranule);

  // One byte past the granule rounds up to two and forces a new block; the 7s survive only by
  // being copied.
  std::span<std::uint8_t> larger = buffer.grow(ScratchBuffer::kScratchGranule + 1, 100);
  ASSERT_EQ(larger.size(), ScratchBuffer::kScratchGranule + 1);
  EXPECT_EQ(buffer.capacity(), 2 * ScratchBuffer::kScratchGranule);
  EXPECT_TRUE(std::all_of(larger.begin(), larger.begin() + 100, [](std::uint8_t b) { return b == 7; }));

  buffer.release();
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(buffer.data(), nullptr);
  // Zero bytes fit a capacity of 0, so nothing is allocated.
  EXPECT_EQ(buffer.take(0).size(), 0u);
}

}  // namespace
}  // namespace corvane
