#include "services/catalog/pack_cache.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

Bytes packOf(std::size_t size) { return Bytes(size, 0x5a); }

// The cap is scaled down to 100 bytes; the rules do not depend on it.
TEST(PackCacheTest, APackOfExactlyTheCapEmptiesTheCacheAndStays) {
  PackCache cache(100);
  cache.admit("a", packOf(40));
  cache.admit("b", packOf(40));
  auto kept = cache.admit("c", packOf(100));
  EXPECT_EQ(kept->size(), 100u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains("c"));
  EXPECT_EQ(cache.totalBytes(), 100u);
}

TEST(PackCacheTest, APackLargerThanTheCapIsHandedBackButNotKept) {
  PackCache cache(100);
  cache.admit("a", packOf(40));
  auto used = cache.admit("big", packOf(101));
  EXPECT_EQ(used->size(), 101u);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.totalBytes(), 0u);
  EXPECT_FALSE(cache.find("big"));
}

TEST(PackCacheTest, EvictsTheLeastRecentlyUsedPackFirst) {
  PackCache cache(100);
  cache.admit("A", packOf(40));
  cache.admit("B", packOf(40));
  ASSERT_TRUE(cache.find("A"));  // A used again: B is now the oldest use
  cache.admit("C", packOf(40));
  EXPECT_TRUE(cache.contains("A"));
  EXPECT_FALSE(cache.contains("B"));
  EXPECT_TRUE(cache.contains("C"));
  EXPECT_EQ(cache.totalBytes(), 80u);
}

TEST(PackCacheTest, ReplacingAPackKeepsTheTotalExact) {
  PackCache cache(100);
  cache.admit("A", packOf(30));
  cache.admit("B", packOf(30));
  cache.admit("A", packOf(60));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.totalBytes(), 90u);
  EXPECT_EQ(cache.find("A")->size(), 60u);

  // A view handed out earlier outlives its eviction.
  auto held = cache.find("B");
  cache.clear();
  EXPECT_EQ(cache.totalBytes(), 0u);
  EXPECT_EQ(held->size(), 30u);
}

}  // namespace
}  // namespace corvane
