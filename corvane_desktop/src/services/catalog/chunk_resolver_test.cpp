/*
 * Exercises the resolver end to end against a scripted backend in a scratch folder: packs are
 * stored first, a new resolver then loads its catalog, and lookups, restore plans and fetches are
 * compared with what was stored. An unloaded resolver often supplies the key names for the setup,
 * because a resolver reads the store at its first load and would not notice packs added later. The
 * backend is shared by the resolvers of one test, so its counters show how often the store was
 * touched, and its switches make listings or single keys fail either before the load or between
 * load and fetch.
 */
#include "services/catalog/chunk_resolver.h"

#include <gtest/gtest.h>

#include <memory>

#include "models/scratch_env_test_fixture.h"
#include "pack/pack_format.h"
#include "services/catalog/catalog_test_fixture.h"

namespace corvane {
namespace {

using testing::ScriptedBackend;
using testing::storePack;
using testing::upper;

// GoogleTest builds a new fixture object for each test, so the counters, failing keys and listing
// switches set on the backend in one test do not carry over to the next.
class ChunkResolverTest : public testing::ScratchEnvTest {
 protected:
  void SetUp() override {
    ScratchEnvTest::SetUp();
    backend = std::make_shared<ScriptedBackend>(scratch() / "dest");
  }

  // Each call gives a separate, still unloaded resolver over the same backend, set and user, so
  // several catalogs can be loaded from one store at different moments.
  std::unique_ptr<ChunkResolver> resolver(ChunkResolverOptions options = {}) {
    return std::make_unique<ChunkResolver>(backend, "set-1", "user-1", options);
  }

  std::shared_ptr<ScriptedBackend> backend;
};

// Key names are pure functions of the user, set and pack id, so no load is needed before asking
// for them.
TEST_F(ChunkResolverTest, KeysFollowTheStoreLayout) {
  auto r = resolver();
  EXPECT_EQ(r->packsPrefix(), "users/user-1/sets/set-1/packs/");
  EXPECT_EQ(r->packKeyFor(1700000000123), "users/user-1/sets/set-1/packs/1700000000123.pack");
  EXPECT_EQ(r->idxKeyFor(1700000000123), "users/user-1/sets/set-1/packs/1700000000123.idx");
  EXPECT_EQ(r->markerKeyFor(1700000000123, PackKeyTag::plaintext()),
            "users/user-1/sets/set-1/packs/1700000000123.key-plain");
}

TEST_F(ChunkResolverTest, CatalogOfSeveralIndexesLocatesAndFetchesEveryChunk) {
  auto keys = resolver();
  auto a = storePack(*backend, *keys, 1000, {"alpha", "beta", "shared"});
  auto b = storePack(*backend, *keys, 2000, {"shared", "gamma"});

  // Created and loaded after both packs are stored, since the catalog is a snapshot taken by the
  // first load.
  auto r = resolver();
  r->loadCatalog();
  // Five stored chunks give four distinct ids because "shared" lies in both packs, while the
  // per-pack counts below still include it in each.
  EXPECT_EQ(r->distinctChunkCount(), 4u);
  EXPECT_EQ(r->packChunkCount(r->packKeyFor(1000)), 3u);
  EXPECT_EQ(r->packChunkCount(r->packKeyFor(2000)), 2u);

  // The index listed first supplies a chunk that several packs hold.
  auto shared = r->locate(a[2]);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->packKey, r->packKeyFor(1000));
  // The offset counts from the first body: "alpha" (5 bytes) and "beta" (4 bytes) come before it,
  // hence 9, and "shared" is 6 bytes long.
  EXPECT_EQ(shared->location, (ChunkLocation{9, 6}));

  // Lookups accept hex digits of either case and raw digests; text that is no chunk id is answered
  // with false instead of an error.
  EXPECT_TRUE(r->contains(upper(b[1])));
  EXPECT_TRUE(r->contains(*parseChunkId(b[1])));
  EXPECT_FALSE(r->contains(hashChunk(toBytes("never stored"))));
  EXPECT_FALSE(r->contains("not-a-chunk-id"));

  auto gamma = r->fetchChunkRanged(b[1]);
  ASSERT_TRUE(gamma);
  EXPECT_EQ(toString(gamma->bytes()), "gamma");
  EXPECT_FALSE(r->fetchChunkRanged(hashChunk(toBytes("never stored"))));

  // The store is read once per resolver.
  const int lists = backend->lists;
  r->loadCatalog();
  // A later load for another purpose is also a no-op, so the catalog keeps the scope of its first
  // load and the listing count must not move.
  r->loadCatalogForBackup(PackKeyTag::plaintext());
  EXPECT_EQ(backend->lists, lists);
}

TEST_F(ChunkResolverTest, FirstListedIndexWinsInListingOrderNotNameOrder) {
  auto keys = resolver();
  storePack(*backend, *keys, 1000, {"shared"});
  storePack(*backend, *keys, 2000, {"other", "shared"});
  // With the listing reversed, pack 2000 is met before 1000 and must win, which rules out an order
  // derived from pack ids or key names.
  backend->reverseListing = true;
  auto r = resolver();
  r->loadCatalog();
  EXPECT_EQ(r->locate(hashChunk(toBytes("shared")))->packKey, r->packKeyFor(2000));
}

TEST_F(ChunkResolverTest, AChunkStoredTwiceInOneRunCountsOnceAndKeepsItsLastRange) {
  auto keys = resolver();
  // Two files of equal content in one run are both appended.
  auto ids = storePack(*backend, *keys, 1000, {"twin", "other", "twin", "x"});
  auto r = resolver();
  r->loadCatalog();
  EXPECT_EQ(r->distinctChunkCount(), 3u);
  EXPECT_EQ(r->packChunkCount(r->packKeyFor(1000)), 3u);
  // The first "twin" starts at 0 and the second at 9, after "twin" (4) and "other" (5); the later
  // range is the one that must be kept.
  EXPECT_EQ(r->locate(ids[0])->location, (ChunkLocation{9, 4}));
  // One wanted chunk of three distinct ones is a third: whole.
  EXPECT_EQ(r->planRestore({ids[3]}), std::vector<std::string>{r->packKeyFor(1000)});
}

TEST_F(ChunkResolverTest, UnreadableOrMalformedIndexIsLoggedAndSkipped) {
  auto keys = resolver();
  auto good = storePack(*backend, *keys, 1000, {"kept"});
  auto failing = storePack(*backend, *keys, 2000, {"lost-to-read"});
  auto malformed = storePack(*backend, *keys, 3000, {"lost-to-parse", "b", "c", "d"});
  // This index is intact but its read fails, whereas the one replaced below reads well and fails
  // to parse; the two cases are logged with different words.
  backend->failingKeys.insert(keys->idxKeyFor(2000));
  ASSERT_TRUE(backend->put(keys->idxKeyFor(3000), toBytes("CVIX but not really an index")));
  // Well-formed but for its second record, whose body could lie in no pack:
  // none of its records may enter the catalog.
  const Sha256Digest firstOfBad = sha256(toBytes("first of bad"));
  Bytes bad = buildIdxHeader(2);
  // INT64_MAX plus a length of 1 cannot be represented as a signed 64-bit end. The first record is
  // valid, so it would slip into the catalog if records were added before the whole index was
  // checked.
  for (const Bytes& record : {buildIdxRecord(firstOfBad, 0, 1), buildIdxRecord(sha256(toBytes("b")), INT64_MAX, 1)}) {
    bad.insert(bad.end(), record.begin(), record.end());
  }
  ASSERT_TRUE(backend->put(keys->idxKeyFor(4000), bad));

  auto r = resolver();
  ::testing::internal::CaptureStderr();
  r->loadCatalog();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(r->contains(good[0]));
  EXPECT_FALSE(r->contains(failing[0]));
  EXPECT_FALSE(r->contains(malformed[0]));
  EXPECT_FALSE(r->contains(firstOfBad));
  EXPECT_EQ(r->distinctChunkCount(), 1u);
  EXPECT_NE(log.find("ChunkResolver: malformed index " + keys->idxKeyFor(4000) + " skipped"), std::string::npos);
  EXPECT_NE(log.find("ChunkResolver: unreadable index " + keys->idxKeyFor(2000) + " skipped"), std::string::npos);
  EXPECT_NE(log.find("ChunkResolver: malformed index " + keys->idxKeyFor(3000) + " skipped"), std::string::npos);
  // Its chunks are wanted, but a pack without a readable index is never fetched whole.
  EXPECT_TRUE(r->planRestore(malformed).empty());
}

TEST_F(ChunkResolverTest, FailedListingLeavesTheCatalogEmpty) {
  auto keys = resolver();
  auto ids = storePack(*backend, *keys, 1000, {"x"});
  // The pack and its index are in place, so the empty catalog comes from the failed listing alone,
  // and the load must return normally instead of raising.
  backend->failListing = true;
  auto r = resolver();
  ::testing::internal::CaptureStderr();
  r->loadCatalog();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r->distinctChunkCount(), 0u);
  EXPECT_FALSE(r->contains(ids[0]));
  EXPECT_NE(log.find("ChunkResolver: listing of users/user-1/sets/set-1/packs/ failed"), std::string::npos);
}

TEST_F(ChunkResolverTest, PlanRestoreFetchesWholeOnlyPacksWithAQuarterWanted) {
  auto keys = resolver();
  auto four = storePack(*backend, *keys, 1000, {"a1", "a2", "a3", "a4"});
  auto five = storePack(*backend, *keys, 2000, {"b1", "b2", "b3", "b4", "b5"});
  auto two = storePack(*backend, *keys, 3000, {"c1", "c2"});
  auto r = resolver();
  r->loadCatalog();

  struct Case {
    const char* name;
    std::vector<std::string> wanted;
    std::vector<std::string> whole;
  };
  // The threshold is inclusive: 1 of 4 is 0.25 and qualifies, 1 of 5 is 0.2 and does not, 2 of 5
  // is 0.4 and does. In the ordering case pack 2000 reaches its share only with the last id, yet
  // keeps second place because its first hit came second.
  const std::vector<Case> cases = {
      {"exactly a quarter is fetched whole", {four[0]}, {r->packKeyFor(1000)}},
      {"one of five is read by ranges", {five[0]}, {}},
      {"two of five is whole", {five[0], five[1]}, {r->packKeyFor(2000)}},
      {"a wanted id counts once", {five[0], five[0]}, {}},
      {"an upper-case id does not count", {upper(four[0])}, {}},
      {"packs in order of first hit", {two[0], five[3], four[2], five[1]},
       {r->packKeyFor(3000), r->packKeyFor(2000), r->packKeyFor(1000)}},
      {"unknown ids are ignored", {hashChunk(toBytes("zz"))}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(r->planRestore(c.wanted), c.whole) << c.name;
}

TEST_F(ChunkResolverTest, BufferedFetchDownloadsAWholePackOnceAndSlicesViews) {
  auto keys = resolver();
  auto ids = storePack(*backend, *keys, 1000, {"one", "two", "three"});
  auto sparse = storePack(*backend, *keys, 2000, {"s1", "s2", "s3", "s4", "s5"});
  auto r = resolver();
  r->loadCatalog();
  const std::vector<std::string> wanted = {ids[0], ids[1], ids[2], sparse[4]};
  const auto planned = r->planRestore(wanted);
  const std::unordered_set<std::string> whole(planned.begin(), planned.end());
  ASSERT_EQ(whole, (std::unordered_set<std::string>{r->packKeyFor(1000)}));

  // Loading the catalog has already read the indexes, so the counters are compared as differences
  // from here.
  const int reads = backend->reads;
  const int ranged = backend->rangeReads;
  for (std::size_t i = 0; i < 3; ++i) {
    auto chunk = r->fetchChunkBuffered(ids[i], whole);
    ASSERT_TRUE(chunk);
    // A view shows that the chunk is a slice of the cached pack and not a copy; three chunks must
    // therefore cost one whole download and no ranged read.
    EXPECT_TRUE(chunk->isView());
    EXPECT_EQ(toString(chunk->bytes()), (std::vector<std::string>{"one", "two", "three"})[i]);
  }
  EXPECT_EQ(backend->reads - reads, 1);
  EXPECT_EQ(backend->rangeReads - ranged, 0);
  EXPECT_TRUE(r->packCache().contains(r->packKeyFor(1000)));

  // One of five chunks is below the quarter, so pack 2000 is not in the plan and this chunk takes
  // the ranged path.
  auto s5 = r->fetchChunkBuffered(sparse[4], whole);
  ASSERT_TRUE(s5);
  EXPECT_EQ(toString(s5->bytes()), "s5");
  EXPECT_EQ(backend->rangeReads - ranged, 1);

  r->clearPackCache();
  EXPECT_EQ(r->packCache().totalBytes(), 0u);
  EXPECT_TRUE(r->contains(ids[0]));
}

TEST_F(ChunkResolverTest, ChunkBeyondTheEndOfItsPackIsAbsent) {
  auto keys = resolver();
  auto ids = storePack(*backend, *keys, 1000, {"head", "tail-of-the-pack"});
  auto r = resolver();
  r->loadCatalog();
  // The pack lost its last bytes after the index was written.
  auto pack = backend->get(r->packKeyFor(1000));
  // The bodies take 4 and 16 bytes, so the tail spans 4 to 20 and only 13 of its bytes remain. The
  // catalog was loaded before the cut and still holds the full range; both fetch paths must report
  // absence instead of handing out a short chunk, while "head" stays readable.
  pack->resize(pack->size() - 3);
  ASSERT_TRUE(backend->put(r->packKeyFor(1000), *pack));

  const std::unordered_set<std::string> whole = {r->packKeyFor(1000)};
  EXPECT_FALSE(r->fetchChunkBuffered(ids[1], whole));
  EXPECT_FALSE(r->fetchChunkRanged(ids[1]));
  EXPECT_EQ(toString(r->fetchChunkBuffered(ids[0], whole)->bytes()), "head");
}

// A restore finds every chunk that exists: a pack that is listed comes
// before an index whose pack is gone, and a pack that turns out absent
// after loading hands over to the next pack that holds the chunk.
TEST_F(ChunkResolverTest, RestoresPreferListedPacksAndFallBackToTheNextPackHoldingAChunk) {
  auto keys = resolver();
  // Pack 1000 lost its .pack (its index stayed); a later run stored the
  // chunk again in 2000; 3000 holds it too.
  auto ids = storePack(*backend, *keys, 1000, {"shared", "only-in-lost"});
  storePack(*backend, *keys, 2000, {"shared"});
  storePack(*backend, *keys, 3000, {"x", "shared"});
  const PackKeyTag plain = PackKeyTag::plaintext();
  // All three packs carry the same marker, so the tag cannot decide between them and the order
  // checked below comes from whether the .pack object is listed.
  for (std::int64_t id : {1000, 2000, 3000}) ASSERT_TRUE(backend->put(keys->markerKeyFor(id, plain), Bytes{}));
  ASSERT_TRUE(backend->remove(keys->packKeyFor(1000)));

  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load == 0 ? "restore catalog" : "read-only catalog");
    auto r = resolver();
    if (load == 0) r->loadCatalogForRestore(plain);
    else r->loadCatalog();
    EXPECT_EQ(r->distinctChunkCount(), 3u);
    EXPECT_EQ(r->locate(ids[0])->packKey, r->packKeyFor(2000));
    const auto all = r->locateAll(ids[0]);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].packKey, r->packKeyFor(2000));
    EXPECT_EQ(all[1].packKey, r->packKeyFor(3000));
    EXPECT_EQ(all[2].packKey, r->packKeyFor(1000));

    // 2000 vanishes after the catalog was read: 3000 serves the chunk.
    const Bytes saved = *backend->get(r->packKeyFor(2000));
    ASSERT_TRUE(backend->remove(r->packKeyFor(2000)));
    EXPECT_EQ(toString(r->fetchChunkRanged(ids[0])->bytes()), "shared");
    EXPECT_EQ(toString(r->fetchChunkBuffered(ids[0], {r->packKeyFor(2000)})->bytes()), "shared");
    // Without 3000 no pack is left that holds it.
    EXPECT_FALSE(r->fetchChunkRangedElsewhere(ids[0], r->packKeyFor(3000)));
    // Put back so that the second pass and the backup catalog after the loop find 2000 listed
    // again.
    ASSERT_TRUE(backend->put(r->packKeyFor(2000), saved));

    // A chunk no present pack holds is absent, and the message names its pack.
    EXPECT_FALSE(r->fetchChunkRanged(ids[1]));
    EXPECT_EQ(r->unavailableDetail(ids[1]),
              " — pack " + r->packKeyFor(1000) + " is missing or shorter than the index says");
  }

  // A backup never takes in the index whose pack is gone.
  auto b = resolver();
  b->loadCatalogForBackup(plain);
  EXPECT_FALSE(b->contains(ids[1]));
  // Packs 2000 and 3000 both qualify here, yet a single location is expected: the backup catalog
  // keeps the first pack taken in and no alternatives.
  EXPECT_EQ(b->locateAll(ids[0]).size(), 1u);
}

TEST_F(ChunkResolverTest, AChunkNoReadableIndexListsNamesTheDamagedIndex) {
  auto keys = resolver();
  auto ids = storePack(*backend, *keys, 1000, {"lost with its index"});
  ASSERT_TRUE(backend->put(keys->idxKeyFor(1000), toBytes("not an index")));
  auto r = resolver();
  r->loadCatalogForRestore(PackKeyTag::plaintext());
  const std::string detail = r->unavailableDetail(ids[0]);
  // Searching backwards from position 0 matches only at the start, so this checks the prefix and
  // leaves the parser's own reason after the key open.
  EXPECT_EQ(detail.rfind(" — no readable index of this set lists it (unreadable or damaged index: " +
                             r->idxKeyFor(1000) + ": ",
                         0),
            0u)
      << detail;
}

TEST_F(ChunkResolverTest, BackendFailuresOfFetchesReachTheCaller) {
  auto keys = resolver();
  auto ids = storePack(*backend, *keys, 1000, {"x"});
  auto r = resolver();
  r->loadCatalog();
  // Set after the load, so only the fetches meet the failure. Unlike an absent pack, which yields
  // an empty result, a failing backend must raise on both the ranged and the whole-pack path, so a
  // restore can tell an outage from a loss.
  backend->failingKeys.insert(r->packKeyFor(1000));
  EXPECT_THROW(r->fetchChunkRanged(ids[0]), StorageError);
  EXPECT_THROW(r->fetchChunkBuffered(ids[0], {r->packKeyFor(1000)}), StorageError);
}

}  // namespace
}  // namespace corvane
