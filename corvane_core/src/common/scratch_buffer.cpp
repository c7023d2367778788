/*
 * Grows one heap block on demand: take() is grow() with nothing to keep, and a size within
 * capacity returns the same block untouched.
 */
#include "common/scratch_buffer.h"

#include <algorithm>
#include <cstring>

namespace corvane {

std::span<std::uint8_t> ScratchBuffer::take(std::size_t size) { return grow(size, 0); }

std::span<std::uint8_t> ScratchBuffer::grow(std::size_t size, std::size_t keep) {
  if (size > capacity_) {
    // Rounded up, so that sizes a little apart share one allocation.
    const std::size_t rounded = (size + kScratchGranule - 1) / kScratchGranule * kScratchGranule;
    auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(rounded);
    // On first use capacity_ is 0, so nothing is copied from the null block.
    const std::size_t kept = std::min({keep, size, capacity_});
    if (kept > 0) std::memcpy(larger.get(), bytes_.get(), kept);
    // Frees the old block, so spans handed out earlier dangle.
    bytes_ = std::move(larger);
    capacity_ = rounded;
  }
  return {bytes_.get(), size};
}

void ScratchBuffer::release() {
  bytes_.reset();
  capacity_ = 0;
}

}  // namespace corvane
