#include "services/catalog/pack_key_tag.h"

#include <gtest/gtest.h>

#include <memory>

#include "models/scratch_env_test_fixture.h"
#include "services/catalog/catalog_test_fixture.h"

namespace corvane {
namespace {

using testing::ScriptedBackend;
using testing::storePack;

Bytes keyOf(std::uint8_t seed) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

TEST(PackKeyTagTest, NamesAKeyWithoutRevealingIt) {
  const Bytes k1 = keyOf(1);
  const PackKeyTag tag = PackKeyTag::forDataKey(k1);
  EXPECT_EQ(tag.text().size(), 32u);
  EXPECT_EQ(tag.text().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(tag, PackKeyTag::forDataKey(keyOf(1)));
  EXPECT_NE(tag, PackKeyTag::forDataKey(keyOf(2)));
  EXPECT_EQ(toHex(k1).find(tag.text()), std::string::npos);
  EXPECT_FALSE(tag.isPlaintext());

  EXPECT_EQ(PackKeyTag::forRun(nullptr), PackKeyTag::plaintext());
  EXPECT_EQ(PackKeyTag::forRun(&k1), tag);
  EXPECT_TRUE(PackKeyTag::plaintext().isPlaintext());
  EXPECT_EQ(PackKeyTag::plaintext().markerSuffix(), ".key-plain");
  EXPECT_THROW(PackKeyTag::forDataKey(Bytes(16, 0)), InvalidArgumentError);
}

// The store after encryption was turned on, the key was reset, and a pack was
// collected while its index stayed behind:
//   1000 plaintext bodies, marked plain
//   2000 bodies under key 1, marked with key 1's tag
//   3000 bodies under key 2, marked with key 2's tag
//   4000 written before markers existed (no marker)
//   5000 marked with key 1's tag, but its .pack is gone
// Every pack holds the chunk "same content" besides one of its own.
class DedupTrustTest : public testing::ScratchEnvTest {
 protected:
  void SetUp() override {
    ScratchEnvTest::SetUp();
    backend = std::make_shared<ScriptedBackend>(scratch() / "dest");
    ChunkResolver keys(backend, "set", "user");
    plain = storePack(*backend, keys, 1000, {"same content", "plain only"});
    underKey1 = storePack(*backend, keys, 2000, {"same content", "key1 only"});
    underKey2 = storePack(*backend, keys, 3000, {"same content", "key2 only"});
    legacy = storePack(*backend, keys, 4000, {"same content", "legacy only"});
    orphan = storePack(*backend, keys, 5000, {"same content", "orphan only"});
    ASSERT_TRUE(keys.writeKeyMarker(1000, PackKeyTag::plaintext()));
    ASSERT_TRUE(keys.writeKeyMarker(2000, key1Tag));
    ASSERT_TRUE(keys.writeKeyMarker(3000, key2Tag));
    ASSERT_TRUE(keys.writeKeyMarker(5000, key1Tag));
    ASSERT_TRUE(backend->remove(keys.packKeyFor(5000)));
  }

  std::unique_ptr<ChunkResolver> resolver() { return std::make_unique<ChunkResolver>(backend, "set", "user"); }

  const PackKeyTag key1Tag = PackKeyTag::forDataKey(keyOf(1));
  const PackKeyTag key2Tag = PackKeyTag::forDataKey(keyOf(2));
  std::shared_ptr<ScriptedBackend> backend;
  std::vector<std::string> plain, underKey1, underKey2, legacy, orphan;
};

TEST_F(DedupTrustTest, BackupCatalogOffersOnlyChunksStoredUnderTheRunsOwnKey) {
  struct Case {
    const char* run;
    PackKeyTag tag;
    std::string samePack;                  // where the shared chunk must come from
    std::vector<std::string> offered;      // own chunks deduplicated against
    std::vector<std::string> notOffered;   // chunks the run must store again
  };
  ChunkResolver keys(backend, "set", "user");
  const std::vector<Case> cases = {
      {"plaintext run", PackKeyTag::plaintext(), keys.packKeyFor(1000), {plain[1]},
       {underKey1[1], underKey2[1], legacy[1], orphan[1]}},
      {"run under key 1", key1Tag, keys.packKeyFor(2000), {underKey1[1]},
       {plain[1], underKey2[1], legacy[1], orphan[1]}},
      {"run under key 2 (after a reset)", key2Tag, keys.packKeyFor(3000), {underKey2[1]},
       {plain[1], underKey1[1], legacy[1], orphan[1]}},
  };
  for (const Case& c : cases) {
    auto r = resolver();
    r->loadCatalogForBackup(c.tag);
    EXPECT_EQ(r->locate(plain[0])->packKey, c.samePack) << c.run;
    for (const auto& id : c.offered) EXPECT_TRUE(r->contains(id)) << c.run;
    for (const auto& id : c.notOffered) EXPECT_FALSE(r->contains(id)) << c.run;
  }

  // A key nobody stored under (a fresh import, a rotation) reuses nothing.
  auto fresh = resolver();
  fresh->loadCatalogForBackup(PackKeyTag::forDataKey(keyOf(9)));
  EXPECT_EQ(fresh->distinctChunkCount(), 0u);
}

TEST_F(DedupTrustTest, RestoreCatalogPrefersTheCopyUnderTheRestoresKey) {
  auto underKey2Restore = resolver();
  underKey2Restore->loadCatalogForRestore(key2Tag);
  ChunkResolver keys(backend, "set", "user");
  EXPECT_EQ(underKey2Restore->locate(plain[0])->packKey, keys.packKeyFor(3000));
  // Every pack is still reachable for what only it holds.
  EXPECT_TRUE(underKey2Restore->contains(legacy[1]));
  EXPECT_TRUE(underKey2Restore->contains(plain[1]));

  auto everything = resolver();
  everything->loadCatalog();
  EXPECT_EQ(everything->locate(plain[0])->packKey, keys.packKeyFor(1000));
  EXPECT_EQ(everything->distinctChunkCount(), 6u);
}

}  // namespace
}  // namespace corvane
