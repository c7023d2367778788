/*
 * Lends idle buffers and takes them back through the lease's destructor, with the idle list
 * guarded by one mutex. A lent buffer leaves the list entirely, so its borrower uses it without
 * the lock.
 */
#include "common/scratch_pool.h"

namespace corvane {

ScratchPool::Lease ScratchPool::borrow(std::size_t size) {
  std::lock_guard lock(mu_);
  // An index equal to the list's size means nothing is picked yet.
  std::size_t pick = idle_.size();
  for (std::size_t i = 0; i < idle_.size(); ++i) {
    const std::size_t have = idle_[i].capacity();
    if (pick == idle_.size()) {
      pick = i;
      continue;
    }
    const std::size_t best = idle_[pick].capacity();
    // Among buffers that hold `size`, the smallest; while none does, the largest.
    const bool fits = have >= size;
    const bool bestFits = best >= size;
    // With 64, 256 and 512 KiB idle, a request for 100 KiB picks 256 and one for 600 KiB picks
    // 512.
    if ((fits && (!bestFits || have < best)) || (!fits && !bestFits && have > best)) pick = i;
  }
  if (pick == idle_.size()) return Lease(this, ScratchBuffer());
  ScratchBuffer chosen = std::move(idle_[pick]);
  // The last entry fills the gap, as order in the list does not matter.
  idle_[pick] = std::move(idle_.back());
  idle_.pop_back();
  return Lease(this, std::move(chosen));
}

void ScratchPool::giveBack(ScratchBuffer buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > keepUpTo_) return;  // freed here
  std::lock_guard lock(mu_);
  if (idle_.size() >= keepIdle_) return;  // freed here
  idle_.push_back(std::move(buffer));
}

std::size_t ScratchPool::idleBuffers() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::size_t ScratchPool::idleBytes() const {
  std::lock_guard lock(mu_);
  std::size_t bytes = 0;
  for (const ScratchBuffer& b : idle_) bytes += b.capacity();
  return bytes;
}

}  // namespace corvane
