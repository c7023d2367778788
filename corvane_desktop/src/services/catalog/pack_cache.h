#pragma once
// PackCache: whole packs that a restore downloaded because it wants a large
// share of their chunks, kept in memory up to a byte cap and evicted least
// recently used first.
//
// Admitting a pack of n bytes first evicts packs, least recently used first,
// until n fits beside the rest; a pack larger than the cap is handed back for
// the current use but not kept (the cache is then empty). Re-admitting a key
// replaces the earlier copy, so totalBytes() is always the sum of the cached
// packs' sizes. Recency is a counter that every find() hit and admission
// advances, so two uses never tie.
//
// Thread-safe: restores fetch from several threads at once. Nothing is held
// locked while a pack downloads, so two threads that miss the same pack both
// download it and the second admission replaces the first. find() and admit()
// cost O(1) plus O(cached packs) per eviction.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/bytes.h"

namespace corvane {

class PackCache {
 public:
  static constexpr std::uint64_t kDefaultCapacity = 536870912;  // 512 MiB

  explicit PackCache(std::uint64_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // The cached pack (marking it used), or null.
  std::shared_ptr<const Bytes> find(const std::string& packKey);
  // Admits the pack as described above and returns it.
  std::shared_ptr<const Bytes> admit(const std::string& packKey, Bytes pack);
  // Empties the cache.
  void clear();

  bool contains(const std::string& packKey) const;
  std::uint64_t totalBytes() const;
  std::size_t size() const;
  std::uint64_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::shared_ptr<const Bytes> bytes;
    std::uint64_t lastUse = 0;
  };

  void evictLeastRecentlyUsedLocked();

  const std::uint64_t capacity_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> packs_;
  std::uint64_t totalBytes_ = 0;
  std::uint64_t useCounter_ = 0;
};

}  // namespace corvane
