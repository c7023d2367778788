#include "services/catalog/manifest_refs_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "platform/atomic_file.h"

namespace corvane {
namespace {

Sha256Digest idOf(int n) { return sha256(toBytes("chunk " + std::to_string(n))); }

std::vector<Sha256Digest> ids(int from, int to) {
  std::vector<Sha256Digest> out;
  for (int i = from; i < to; ++i) out.push_back(idOf(i));
  return out;
}

std::vector<Sha256Digest> sorted(std::vector<Sha256Digest> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class ManifestRefsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-refs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

TEST_F(ManifestRefsCacheTest, EntriesSurviveASaveAndLoadAndAreTrustedOnlyAtTheirVersion) {
  ManifestRefsCache cache;
  cache.put("m/1.json", "v1", "", ids(0, 100));
  cache.put("m/2.json", "v2", "check", ids(50, 150));
  cache.put("m/3.json", "v3", "", ids(0, 100));  // same list as m/1
  cache.retainOnly({"m/2.json", "m/3.json"});
  const std::filesystem::path file = folder_ / "sub" / "x.refs";
  cache.save(file);

  bool damaged = true;
  ManifestRefsCache loaded = ManifestRefsCache::load(file, &damaged);
  EXPECT_FALSE(damaged);
  EXPECT_EQ(loaded.size(), 2u);
  EXPECT_FALSE(loaded.changed());
  std::vector<Sha256Digest> got;
  EXPECT_FALSE(loaded.find("m/1.json", "v1", got));
  EXPECT_FALSE(loaded.find("m/2.json", "v1", got));
  EXPECT_TRUE(got.empty());
  auto hit = loaded.find("m/2.json", "v2", got);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->keyCheck, "check");
  EXPECT_EQ(sorted(got), sorted(ids(50, 150)));
  got.clear();
  hit = loaded.find("m/3.json", "v3", got);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->keyCheck, "");
  EXPECT_EQ(sorted(got), sorted(ids(0, 100)));
}

TEST_F(ManifestRefsCacheTest, AnyDamageGivesAnEmptyCache) {
  ManifestRefsCache cache;
  cache.put("m/1.json", "v1", "", ids(0, 10));
  const std::filesystem::path file = folder_ / "x.refs";
  cache.save(file);
  const Bytes good = readFile(file);
  for (std::size_t at : {std::size_t{0}, std::size_t{9}, good.size() / 2, good.size() - 1}) {
    Bytes bad = good;
    bad[at] ^= 0x01;
    writeFileAtomic(file, bad);
    bool damaged = false;
    EXPECT_EQ(ManifestRefsCache::load(file, &damaged).size(), 0u) << at;
    EXPECT_TRUE(damaged) << at;
  }
  writeFileAtomic(file, Bytes(good.begin(), good.begin() + 20));
  bool damaged = false;
  EXPECT_EQ(ManifestRefsCache::load(file, &damaged).size(), 0u);
  EXPECT_TRUE(damaged);
  EXPECT_EQ(ManifestRefsCache::load(folder_ / "missing.refs", &damaged).size(), 0u);
  EXPECT_FALSE(damaged);
}

TEST(ChunkIdDigest, TakesSixtyFourHexDigitsOfEitherCaseOnly) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  ASSERT_TRUE(chunkIdDigest(lower));
  EXPECT_EQ(chunkIdDigest(lower), chunkIdDigest(upper));
  EXPECT_FALSE(chunkIdDigest(std::string(63, 'a')));
  EXPECT_FALSE(chunkIdDigest(std::string(65, 'a')));
  EXPECT_FALSE(chunkIdDigest(std::string(63, 'a') + "g"));
  EXPECT_FALSE(chunkIdDigest(""));
}

TEST(ManifestKeyCheck, DependsOnTheKeyAndHidesIt) {
  const Bytes a(32, 1), b(32, 2);
  EXPECT_EQ(manifestKeyCheck(a), manifestKeyCheck(a));
  EXPECT_NE(manifestKeyCheck(a), manifestKeyCheck(b));
  EXPECT_EQ(manifestKeyCheck(a).size(), 32u);
  EXPECT_EQ(manifestKeyCheck(a).find(toHex(a).substr(0, 8)), std::string::npos);
}

}  // namespace
}  // namespace corvane
