#include "services/catalog/manifest_refs_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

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

// The proof of a whole read belongs to the bytes it was made of: it is kept
// while the entry keeps its version and key check (a cleanup that records
// the same references again keeps it), goes with a new version, and is never
// put on an entry of other bytes or of another key.
TEST_F(ManifestRefsCacheTest, AProofStandsOnlyBesideTheReferencesOfTheSameVersionAndKey) {
  ManifestRefsCache cache;
  cache.put("m/1.json", "v1", "check", ids(0, 10), "proof of v1");
  cache.put("m/2.json", "v2", "", ids(0, 10));
  EXPECT_FALSE(cache.prove("m/2.json", "v1", "", "wrong version"));
  EXPECT_FALSE(cache.prove("m/2.json", "v2", "check", "wrong key"));
  EXPECT_FALSE(cache.prove("m/3.json", "v3", "", "no entry"));
  EXPECT_TRUE(cache.prove("m/2.json", "v2", "", "proof of v2"));
  cache.put("m/1.json", "v1", "check", ids(0, 10));  // recorded again, same bytes
  const std::filesystem::path file = folder_ / "x.refs";
  cache.save(file);

  ManifestRefsCache loaded = ManifestRefsCache::load(file);
  ASSERT_TRUE(loaded.find("m/1.json", "v1"));
  EXPECT_EQ(loaded.find("m/1.json", "v1")->proof, "proof of v1");
  EXPECT_EQ(loaded.find("m/2.json", "v2")->proof, "proof of v2");
  loaded.put("m/1.json", "v1b", "check", ids(0, 10));  // replaced: other bytes
  EXPECT_EQ(loaded.find("m/1.json", "v1b")->proof, "");
  loaded.put("m/2.json", "v2", "check", ids(0, 10));  // opened by a key now
  EXPECT_EQ(loaded.find("m/2.json", "v2")->proof, "");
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

// A cache file with its ids in the order they were first put, as earlier
// versions wrote it: format 1, one list per entry, entry i using list i.
Bytes insertionOrderFile(const std::vector<Sha256Digest>& table,
                         const std::vector<std::pair<std::string, std::vector<std::uint32_t>>>& entries) {
  Bytes out = toBytes("CVMR");
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto text = [&](const std::string& t) {
    u32(static_cast<std::uint32_t>(t.size()));
    out.insert(out.end(), t.begin(), t.end());
  };
  u32(1);
  u32(static_cast<std::uint32_t>(table.size()));
  for (const Sha256Digest& id : table) out.insert(out.end(), id.begin(), id.end());
  u32(static_cast<std::uint32_t>(entries.size()));
  for (const auto& [key, numbers] : entries) {
    u32(static_cast<std::uint32_t>(numbers.size()));
    std::uint32_t previous = 0;
    for (std::uint32_t n : numbers) {
      out.push_back(static_cast<std::uint8_t>(n - previous));  // small tables: one byte each
      previous = n;
    }
  }
  u32(static_cast<std::uint32_t>(entries.size()));
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    text(entries[i].first);
    text("v");
    text("");
    u32(i);
  }
  const Sha256Digest sum = sha256(out);
  out.insert(out.end(), sum.begin(), sum.end());
  return out;
}

// Ids put into a loaded cache land after its sorted ids; lists, marks and
// the next save must come out exactly as for a cache built in one go,
// whether the loaded file had its ids sorted or in insertion order.
TEST_F(ManifestRefsCacheTest, IdsPutAfterALoadKeepListsAndMarksExact) {
  const std::filesystem::path file = folder_ / "x.refs";
  struct Start {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Start> starts = {
      {"saved", [&] {
         ManifestRefsCache cache;
         cache.put("m/1.json", "v", "", ids(0, 40));
         cache.put("m/2.json", "v", "", ids(20, 60));
         cache.save(file);
       }},
      {"insertion order", [&] {
         std::vector<std::uint32_t> first(40), second(40);
         for (std::uint32_t i = 0; i < 40; ++i) first[i] = i, second[i] = i + 20;
         writeFileAtomic(file, insertionOrderFile(ids(0, 60), {{"m/1.json", first}, {"m/2.json", second}}));
       }},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    start.write();
    bool damaged = true;
    ManifestRefsCache cache = ManifestRefsCache::load(file, &damaged);
    ASSERT_FALSE(damaged);
    ASSERT_EQ(cache.size(), 2u);
    // Old and new ids mixed, in no order, one of them twice.
    std::vector<Sha256Digest> third = ids(50, 90);
    third.push_back(idOf(5));
    third.push_back(idOf(55));
    std::reverse(third.begin(), third.end());
    std::vector<Sha256Digest> thirdIds = third;
    cache.put("m/3.json", "v", "", std::move(third));

    ManifestRefsCache::Marks marks;
    cache.mark(*cache.find("m/1.json", "v"), marks);
    cache.mark(*cache.find("m/3.json", "v"), marks);
    std::vector<Sha256Digest> expected = ids(0, 40);
    for (const Sha256Digest& id : thirdIds) expected.push_back(id);
    expected = sorted(expected);
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(cache.markedIds(marks), expected);

    cache.save(file);
    ManifestRefsCache again = ManifestRefsCache::load(file, &damaged);
    ASSERT_FALSE(damaged);
    const std::vector<std::pair<std::string, std::vector<Sha256Digest>>> lists = {
        {"m/1.json", ids(0, 40)}, {"m/2.json", ids(20, 60)}, {"m/3.json", thirdIds}};
    for (const auto& [key, want] : lists) {
      std::vector<Sha256Digest> got;
      ASSERT_TRUE(again.find(key, "v", got)) << key;
      std::vector<Sha256Digest> distinct = sorted(want);
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      EXPECT_EQ(got, distinct) << key;
    }
    // Saved ids are in ascending order: marks of the loaded file come out
    // sorted as they are.
    ManifestRefsCache::Marks all;
    for (const char* key : {"m/1.json", "m/2.json", "m/3.json"}) again.mark(*again.find(key, "v"), all);
    EXPECT_EQ(again.markedIds(all), sorted(ids(0, 90)));
  }
}

// The first list of an empty cache (a set's first run) becomes its table at
// once: given out of order and with repeats, it reads back as its distinct
// ids, and ids put after it (old and new) keep every list exact.
TEST_F(ManifestRefsCacheTest, FirstListOfAnEmptyCacheIsExactBeforeAndAfterASave) {
  const std::filesystem::path file = folder_ / "first.refs";
  std::vector<Sha256Digest> first = ids(0, 30);
  first.push_back(idOf(7));
  first.push_back(idOf(7));
  std::reverse(first.begin(), first.end());
  ManifestRefsCache cache;
  cache.put("m/1.json", "v", "", first);
  cache.put("m/2.json", "v", "", ids(25, 50));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "in memory" : "loaded");
    for (const auto& [key, want] : {std::pair{"m/1.json", ids(0, 30)}, std::pair{"m/2.json", ids(25, 50)}}) {
      std::vector<Sha256Digest> got;
      ASSERT_TRUE(cache.find(key, "v", got)) << key;
      EXPECT_EQ(sorted(got), sorted(want)) << key;
    }
    ManifestRefsCache::Marks marks;
    cache.mark(*cache.find("m/1.json", "v"), marks);
    cache.mark(*cache.find("m/2.json", "v"), marks);
    EXPECT_EQ(cache.markedIds(marks), sorted(ids(0, 50)));
    cache.save(file);
    bool damaged = true;
    cache = ManifestRefsCache::load(file, &damaged);
    ASSERT_FALSE(damaged);
  }
}

std::vector<Sha256Digest> changed(std::vector<Sha256Digest> list, std::initializer_list<int> gone,
                                  const std::vector<Sha256Digest>& more) {
  for (int g : gone) list.erase(std::remove(list.begin(), list.end(), idOf(g)), list.end());
  list.insert(list.end(), more.begin(), more.end());
  return list;
}

// Manifests that differ a little from another are kept as that difference;
// the references of each, and the union of any of them, stay exact, also
// once the manifest they differ from is gone and after a save and load.
TEST_F(ManifestRefsCacheTest, ListsKeptAsDifferencesGiveExactReferencesAndUnions) {
  const std::map<std::string, std::vector<Sha256Digest>> lists = {
      {"m/1.json", ids(0, 400)},
      {"m/2.json", changed(ids(0, 400), {5, 6}, ids(1000, 1010))},
      {"m/3.json", changed(ids(0, 400), {5, 7}, ids(2000, 2001))},
      {"m/4.json", ids(3000, 3100)},  // nothing in common with the others
  };
  ManifestRefsCache cache;
  for (const auto& [key, list] : lists) cache.put(key, "v", "", list);
  cache.retainOnly({"m/2.json", "m/3.json", "m/4.json"});
  const std::filesystem::path file = folder_ / "x.refs";
  cache.save(file);
  bool damaged = true;
  const ManifestRefsCache loaded = ManifestRefsCache::load(file, &damaged);
  ASSERT_FALSE(damaged);

  const std::vector<std::vector<std::string>> marked = {
      {"m/2.json"}, {"m/2.json", "m/3.json"}, {"m/3.json", "m/4.json"}, {"m/2.json", "m/3.json", "m/4.json"}};
  for (const ManifestRefsCache* c : {static_cast<const ManifestRefsCache*>(&cache), &loaded}) {
    for (const auto& keys : marked) {
      SCOPED_TRACE(keys.size());
      ManifestRefsCache::Marks marks;
      std::vector<Sha256Digest> expected;
      for (const std::string& key : keys) {
        c->mark(*c->find(key, "v"), marks);
        expected.insert(expected.end(), lists.at(key).begin(), lists.at(key).end());
      }
      expected = sorted(expected);
      expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
      EXPECT_EQ(c->markedIds(marks), expected);
    }
  }
  for (const char* key : {"m/2.json", "m/3.json", "m/4.json"}) {
    std::vector<Sha256Digest> got;
    ASSERT_TRUE(loaded.find(key, "v", got));
    EXPECT_EQ(got, sorted(lists.at(key))) << key;
  }

  // Thirty restore points that each differ by a couple of chunks: each one
  // past the first adds its new chunk id and under a hundred bytes, not a
  // list of 400 ids.
  ManifestRefsCache one;
  one.put("m/0.json", "v", "", ids(0, 400));
  one.save(folder_ / "one.refs");
  ManifestRefsCache thirty;
  for (int i = 0; i < 30; ++i) {
    thirty.put("m/" + std::to_string(i) + ".json", "v", "", changed(ids(0, 400), {i}, ids(1000 + i, 1001 + i)));
  }
  thirty.save(folder_ / "thirty.refs");
  EXPECT_LT(std::filesystem::file_size(folder_ / "thirty.refs"),
            std::filesystem::file_size(folder_ / "one.refs") + 29 * (32 + 100));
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
