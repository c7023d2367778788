/*
 * Keeps packs in a map under one mutex, with a running byte total and a use counter that orders
 * eviction. Callers share ownership of the bytes, so an evicted or cleared pack lives until its
 * last holder drops it.
 */
#include "services/catalog/pack_cache.h"

namespace corvane {

std::shared_ptr<const Bytes> PackCache::find(const std::string& packKey) {
  std::lock_guard lock(mu_);
  auto it = packs_.find(packKey);
  if (it == packs_.end()) return nullptr;
  it->second.lastUse = ++useCounter_;
  return it->second.bytes;
}

std::shared_ptr<const Bytes> PackCache::admit(const std::string& packKey, Bytes pack) {
  auto shared = std::make_shared<const Bytes>(std::move(pack));
  const std::uint64_t n = shared->size();
  std::lock_guard lock(mu_);
  // The copy being replaced counts neither toward the room needed nor as a
  // candidate worth keeping.
  if (auto old = packs_.find(packKey); old != packs_.end()) {
    totalBytes_ -= old->second.bytes->size();
    packs_.erase(old);
  }
  while (totalBytes_ + n > capacity_ && !packs_.empty()) evictLeastRecentlyUsedLocked();
  // With a cap of 100 and two packs of 40 held, admitting 40 evicts one and ends at 80; admitting
  // 101 evicts both and skips this block.
  if (n <= capacity_) {
    packs_[packKey] = Entry{shared, ++useCounter_};
    totalBytes_ += n;
  }
  return shared;
}

// The caller must hold mu_ and have checked that packs_ is not empty, because the first entry is
// dereferenced unconditionally.
void PackCache::evictLeastRecentlyUsedLocked() {
  auto victim = packs_.begin();
  for (auto it = packs_.begin(); it != packs_.end(); ++it) {
    if (it->second.lastUse < victim->second.lastUse) victim = it;
  }
  totalBytes_ -= victim->second.bytes->size();
  packs_.erase(victim);
}

void PackCache::clear() {
  std::lock_guard lock(mu_);
  packs_.clear();
  totalBytes_ = 0;
}

// Leaves lastUse alone, so asking does not delay a pack's eviction.
bool PackCache::contains(const std::string& packKey) const {
  std::lock_guard lock(mu_);
  return packs_.count(packKey) != 0;
}

std::uint64_t PackCache::totalBytes() const {
  std::lock_guard lock(mu_);
  return totalBytes_;
}

std::size_t PackCache::size() const {
  std::lock_guard lock(mu_);
  return packs_.size();
}

}  // namespace corvane
