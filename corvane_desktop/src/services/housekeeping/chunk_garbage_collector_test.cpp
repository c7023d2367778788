#include "services/housekeeping/chunk_garbage_collector.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "services/housekeeping/faulty_backend_test_fixture.h"
#include "services/housekeeping/lock_records.h"
#include "services/housekeeping/store_test_fixture.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/keys_test_fixture.h"
#include "services/storage/local_backend.h"

namespace corvane {
namespace {

using testing_support::FaultyBackend;
using testing_support::manifestKey;
using testing_support::packKey;
using testing_support::writePack;

// The texts chunk ids were made of, so that a pack holds each chunk as a
// backup stores it: a body whose hash is its id.
std::map<std::string, std::string>& textsOfIds() {
  static std::map<std::string, std::string> texts;
  return texts;
}

std::string idOf(const std::string& text) {
  std::string id = testing_support::idOf(text);
  textsOfIds()[id] = text;
  return id;
}

// Packs named by run times long before `kNow` are past the grace period.
constexpr std::int64_t kNow = 1800000000000;
constexpr std::int64_t kOld = kNow - 48LL * 3600 * 1000;

class ChunkGarbageCollectorTest : public testing_support::ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    local_ = std::make_unique<LocalBackend>(scratch() / "dest", "Local PC");
    backend_ = std::make_unique<FaultyBackend>(*local_);
    options_.now = fromEpochMillis(kNow);
  }
  void putManifest(std::int64_t run, const Json& manifest) {
    ASSERT_TRUE(local_->put(manifestKey("u1", "s1", run), toBytes(manifest.dump())));
  }
  static Json fileManifest(const std::vector<std::string>& hashes) {
    Json files = Json::array();
    for (const auto& h : hashes) files.push_back({{"relative_path", "x"}, {"hash", h}, {"storage_key", h}});
    return {{"version", 1}, {"files", files}};
  }
  void pack(std::int64_t run, const std::vector<std::string>& ids, bool withIndex = true) {
    std::vector<testing_support::StoredChunk> chunks;
    for (const auto& id : ids) {
      auto text = textsOfIds().find(id);
      chunks.push_back({id, toBytes(text == textsOfIds().end() ? "body of " + id : text->second)});
    }
    writePack(*local_, "u1", "s1", run, chunks, withIndex);
  }
  bool has(const std::string& key) { return local_->get(key).has_value(); }
  std::string pk(std::int64_t run) { return packKey("u1", "s1", run, ".pack"); }
  std::string ik(std::int64_t run) { return packKey("u1", "s1", run, ".idx"); }
  GcResult sweep() { return ChunkGarbageCollector::sweep(*backend_, "s1", "u1", options_); }

  std::unique_ptr<LocalBackend> local_;
  std::unique_ptr<FaultyBackend> backend_;
  GcOptions options_;
};

TEST_F(ChunkGarbageCollectorTest, DeletesOnlyPacksNoManifestReferences) {
  putManifest(kOld + 5, fileManifest({idOf("b1")}));
  pack(kOld + 1, {idOf("a1"), idOf("a2")});
  pack(kOld + 2, {idOf("b0"), idOf("b1"), idOf("b2")});
  GcResult r = sweep();
  EXPECT_EQ(r.packsDeleted, 1);
  EXPECT_EQ(r.deletedKeys, (std::vector<std::string>{ik(kOld + 1), pk(kOld + 1)}));
  EXPECT_EQ(r.totalChunks, 5);
  EXPECT_EQ(r.packsRetainedChunks, 3);
  EXPECT_EQ(r.toString(),
            "GcResult(packs_retained_chunks=3, packs_deleted=1, total_chunks=5, unreadable=0, error=null)");
  EXPECT_FALSE(has(pk(kOld + 1)));
  EXPECT_TRUE(has(pk(kOld + 2)));
}

TEST_F(ChunkGarbageCollectorTest, KeyMarkersGoWithTheirPack) {
  putManifest(kOld + 5, fileManifest({idOf("b1")}));
  pack(kOld + 1, {idOf("a1")});
  pack(kOld + 2, {idOf("b1")});
  const std::string dead = "users/u1/sets/s1/packs/" + std::to_string(kOld + 1) + ".key-plain";
  const std::string live = "users/u1/sets/s1/packs/" + std::to_string(kOld + 2) + ".key-plain";
  ASSERT_TRUE(local_->put(dead, Bytes{}));
  ASSERT_TRUE(local_->put(live, Bytes{}));
  GcResult r = sweep();
  EXPECT_EQ(r.packsDeleted, 1);
  EXPECT_FALSE(has(dead));
  EXPECT_TRUE(has(live));
}

TEST_F(ChunkGarbageCollectorTest, ASetWithoutManifestsIsNeverSwept) {
  pack(kOld, {idOf("a")});
  GcResult r = sweep();
  EXPECT_EQ(r.deletedKeys.size(), 0u);
  EXPECT_EQ(backend_->listsOf.count("users/u1/sets/s1/packs/"), 0u);
  EXPECT_TRUE(has(pk(kOld)));
}

TEST_F(ChunkGarbageCollectorTest, ReferencesFollowTheManifestType) {
  const std::string upper = "ABCDEF" + idOf("u").substr(6);
  struct Case {
    const char* name;
    Json manifest;
    std::string protectedId;  // empty: nothing is protected
  };
  Json hashes = Json::array({idOf("h"), "", 7});
  std::vector<Case> cases = {
      {"file hash of any length", {{"files", Json::array({{{"hash", idOf("h").substr(0, 10)}}})}}, ""},
      {"file hash", {{"files", Json::array({{{"hash", idOf("h")}}})}}, idOf("h")},
      {"upper-case hash", {{"files", Json::array({{{"hash", upper}}})}}, upper},
      {"storage_key of 64", {{"files", Json::array({{{"storage_key", idOf("h")}}})}}, idOf("h")},
      {"storage_key of 63", {{"files", Json::array({{{"storage_key", idOf("h").substr(1)}}})}}, ""},
      {"storage_key of 65", {{"files", Json::array({{{"storage_key", idOf("h") + "0"}}})}}, ""},
      {"hyperv", {{"type", "hyperv"}, {"vms", Json::array({{{"disks", Json::array({{{"chunk_hashes", hashes}}})}}})}},
       idOf("h")},
      {"sql", {{"type", "sql"}, {"databases", Json::array({{{"chunk_hashes", hashes}}, 3})}}, idOf("h")},
      {"bmr", {{"type", "bmr"}, {"files", Json::array({{{"chunk_hashes", hashes}}})}}, idOf("h")},
      {"sysstate", {{"type", "sysstate"}, {"files", Json::array({{{"chunk_hashes", hashes}}})}}, idOf("h")},
      {"unknown type", {{"type", "tape"}, {"files", Json::array({{{"hash", idOf("h")}}})}}, ""},
      {"files not a list", {{"files", {{"hash", idOf("h")}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch() / "dest");
    putManifest(kOld + 9, c.manifest);
    std::string id = c.protectedId.empty() ? idOf("h") : c.protectedId;
    std::string lowerId = id;
    for (char& ch : lowerId) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    pack(kOld, {lowerId});
    GcResult r = sweep();
    EXPECT_EQ(has(pk(kOld)), !c.protectedId.empty());
    EXPECT_FALSE(r.error.has_value());
  }
}

TEST_F(ChunkGarbageCollectorTest, AnyUnreadableManifestSkipsTheSweep) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;
  };
  std::vector<Case> cases = {
      {"not a map", [&] { ASSERT_TRUE(local_->put(manifestKey("u1", "s1", kOld + 8), toBytes("[1,2]"))); },
       "sweep skipped: 1 unreadable manifest(s)"},
      {"not UTF-8", [&] { ASSERT_TRUE(local_->put(manifestKey("u1", "s1", kOld + 8), Bytes{'{', '"', 0xC3, '"', ':', '1', '}'})); },
       "sweep skipped: 1 unreadable manifest(s)"},
      {"transient read failure", [&] { backend_->failReadsLeft[manifestKey("u1", "s1", kOld + 7)] = 1; },
       "sweep skipped: 1 unreadable manifest(s)"},
      {"body-encrypted while locked",
       [&] {
         putManifest(kOld + 8, {{"encryption_version", 1}, {"manifest_body_encryption", "v1"}, {"encrypted_body", "AAAA"}});
       },
       "sweep skipped: 1 unreadable manifest(s)"},
      {"manifest listing incomplete", [&] { backend_->failListings.insert("users/u1/sets/s1/manifests/"); },
       "list manifests failed for users/u1/sets/s1/manifests/: listing interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch() / "dest");
    backend_->failReadsLeft.clear();
    backend_->failListings.clear();
    putManifest(kOld + 7, fileManifest({idOf("kept")}));
    pack(kOld, {idOf("garbage")});
    c.arrange();
    GcResult r = sweep();
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.deletedKeys.empty());
    EXPECT_TRUE(has(pk(kOld)));
  }
}

TEST_F(ChunkGarbageCollectorTest, BodyEncryptedManifestsAreReadWithTheEncryptor) {
  Bytes key(32, 0x42);
  auto encryptor = createAesGcmEncryptor(key);
  KdfParams kdf = testing_support::fastKdfParams(Bytes(16, 1));
  putManifest(kOld + 9, wrapManifestWithBodyEncryption(*encryptor, fileManifest({idOf("live")}), kdf, std::nullopt));
  pack(kOld, {idOf("live")});
  pack(kOld + 1, {idOf("dead")});
  options_.encryptor = encryptor.get();
  GcResult r = sweep();
  EXPECT_EQ(r.deletedKeys, (std::vector<std::string>{ik(kOld + 1), pk(kOld + 1)}));
  EXPECT_TRUE(has(pk(kOld)));

  options_.encryptor = nullptr;
  pack(kOld + 2, {idOf("dead")});
  r = sweep();
  EXPECT_EQ(r.unreadable, 1);
  EXPECT_EQ(r.error, "sweep skipped: 1 unreadable manifest(s)");
  EXPECT_TRUE(has(pk(kOld + 2)));
}

TEST_F(ChunkGarbageCollectorTest, AMissingIndexDeletesItsOldPackButAFailedReadNeverDoes) {
  putManifest(kOld + 9, fileManifest({idOf("live")}));
  pack(kOld, {idOf("live")});  // what the point names is listed: the index-less pack hides nothing
  pack(kOld + 1, {idOf("x")}, /*withIndex=*/false);
  pack(kOld + 2, {idOf("y")});
  backend_->failReadsLeft[ik(kOld + 2)] = 1;  // transient: the next read would succeed
  GcResult r = sweep();
  EXPECT_EQ(r.deletedKeys, (std::vector<std::string>{ik(kOld + 1), pk(kOld + 1)}));
  EXPECT_EQ(r.unreadable, 1);
  EXPECT_EQ(r.packsRetainedChunks, 2);
  EXPECT_TRUE(has(pk(kOld + 2)));
  EXPECT_TRUE(has(ik(kOld + 2)));
  // The missing index was looked up twice before its pack went.
  EXPECT_EQ(backend_->reads[ik(kOld + 1)], 2);
}

TEST_F(ChunkGarbageCollectorTest, ACorruptIndexKeepsItsPack) {
  putManifest(kOld + 9, fileManifest({idOf("live")}));
  pack(kOld, {idOf("x")});
  Bytes idx = *local_->get(ik(kOld));
  idx.pop_back();
  ASSERT_TRUE(local_->put(ik(kOld), idx));
  GcResult r = sweep();
  EXPECT_TRUE(r.deletedKeys.empty());
  EXPECT_EQ(r.unreadable, 1);
  EXPECT_EQ(r.packsRetainedChunks, 1);
  EXPECT_TRUE(has(pk(kOld)));
}

TEST_F(ChunkGarbageCollectorTest, ABackupBetweenPackUploadAndManifestWriteKeepsItsPack) {
  putManifest(kOld + 9, fileManifest({idOf("live")}));
  pack(kOld, {idOf("live")});
  // Another process's run started an hour ago: its pack and index are
  // uploaded, its manifest not yet; a second one has only its pack so far.
  const std::int64_t running = kNow - 3600 * 1000;
  pack(running, {idOf("new-1"), idOf("new-2")});
  pack(running + 1, {idOf("new-3")}, /*withIndex=*/false);
  // A pack with no run time in its name is never taken for garbage either.
  ASSERT_TRUE(local_->put("users/u1/sets/s1/packs/imported.pack", toBytes("CVPK")));
  GcResult r = sweep();
  EXPECT_TRUE(r.deletedKeys.empty());
  EXPECT_EQ(r.packsInGracePeriod, 3);
  EXPECT_TRUE(has(pk(running)));
  EXPECT_TRUE(has(pk(running + 1)));
  EXPECT_TRUE(has("users/u1/sets/s1/packs/imported.pack"));

  // Once the run is past the grace period and still unreferenced, it goes.
  options_.now = fromEpochMillis(running + 25LL * 3600 * 1000);
  r = sweep();
  EXPECT_EQ(r.packsDeleted, 2);
  EXPECT_FALSE(has(pk(running)));
  EXPECT_FALSE(has(pk(running + 1)));
}

// A run killed after its pack leaves the pack without an index and its lock
// behind: the lock names the run as dead, so its pack goes at once, however
// young; an index-less pack of a run whose lock is not there (it may not
// have written its index yet) waits out the grace period.
TEST_F(ChunkGarbageCollectorTest, APackWithoutIndexOfARunThatLeftItsLockDeadGoesAtOnce) {
  putManifest(kOld + 9, fileManifest({idOf("live")}));
  pack(kOld, {idOf("live")});  // every point's content is listed: the killed run's pack hides nothing
  const std::int64_t killed = kNow - 600 * 1000;
  const std::int64_t unknown = kNow - 300 * 1000;
  pack(killed + 1, {idOf("k")}, /*withIndex=*/false);  // the number after a taken name
  pack(unknown, {idOf("u")}, /*withIndex=*/false);
  pack(killed + 2, {idOf("indexed")});                  // indexed: the grace period holds
  const std::string locks = locksPrefix("u1", "s1");
  const struct {
    const char* label;
    std::string runId;
    std::int64_t timeMs;
  } deadLocks[] = {
      {"stale by time", std::to_string(killed), epochMillis(std::chrono::system_clock::now()) - 3600 * 1000},
      {"a lock of another set's form", "not-a-run", epochMillis(std::chrono::system_clock::now()) - 3600 * 1000},
  };
  for (const auto& dead : deadLocks) {
    LockRecord record{lockKeyFor(locks, StoreLockKind::backup, dead.runId, "00000000deadbeef"),
                      StoreLockKind::backup, "other-host", 4242, dead.runId, dead.timeMs, ""};
    ASSERT_TRUE(local_->put(record.key, toBytes(lockBody(record)))) << dead.label;
  }
  GcResult r = sweep();
  EXPECT_EQ(r.deletedKeys, (std::vector<std::string>{ik(killed + 1), pk(killed + 1)}));
  EXPECT_TRUE(has(pk(unknown)));
  EXPECT_TRUE(has(pk(killed + 2)));
  EXPECT_TRUE(local_->list(locks).empty()) << "the stale locks are tidied away";

  // Its lock gone, nothing names the other run dead: its pack stays.
  r = sweep();
  EXPECT_TRUE(r.deletedKeys.empty());
  EXPECT_TRUE(has(pk(unknown)));
}

// A pack whose index reads absent is deleted only when nothing a listed
// point names could be in it: an index the listing names is a read that
// failed; a lost index whose pack holds content a point names is rebuilt
// from the pack's bytes; a lost index while every named chunk is listed by
// another index leaves garbage.
TEST_F(ChunkGarbageCollectorTest, APackWhoseIndexReadsAbsentGoesOnlyWhenNoListedPointCanNeedIt) {
  struct Case {
    const char* label;
    bool indexListed;      // the index is there, but two reads answer absent
    bool referenced;       // a manifest names the pack's chunk
    bool packKept;
    bool indexRebuilt;
  };
  const Case cases[] = {
      {"listed index read twice as absent", true, true, true, false},
      {"index lost, its chunk named by a point", false, true, true, true},
      {"index lost, nothing hidden", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(scratch() / "dest");
    const std::string only = idOf(std::string("only here: ") + c.label);
    Json manifest = fileManifest({idOf("elsewhere")});
    if (c.referenced) {
      manifest["files"].push_back(
          {{"relative_path", "y"}, {"hash", only}, {"storage_key", only}, {"size", textsOfIds()[only].size()}});
    }
    putManifest(kOld + 9, manifest);
    pack(kOld + 1, {idOf("elsewhere")});
    pack(kOld + 2, {only});
    const Bytes index = *local_->get(ik(kOld + 2));
    if (c.indexListed) {
      backend_->absentReadsLeft[ik(kOld + 2)] = 2;
    } else {
      ASSERT_TRUE(local_->remove(ik(kOld + 2)));
    }
    const GcResult r = sweep();
    EXPECT_EQ(has(pk(kOld + 2)), c.packKept) << r.toString();
    EXPECT_TRUE(has(pk(kOld + 1)));
    if (c.indexRebuilt) {
      const std::optional<Bytes> rebuilt = local_->get(ik(kOld + 2));
      ASSERT_TRUE(rebuilt.has_value());
      // The records decide; the header's reserved bytes do not.
      EXPECT_EQ(Bytes(rebuilt->begin() + 16, rebuilt->end()), Bytes(index.begin() + 16, index.end()))
          << "the pack's own bytes give its index";
      ASSERT_EQ(r.warnings.size(), 1u);
      EXPECT_NE(r.warnings[0].find("was missing while its pack holds content that restore points need"),
                std::string::npos)
          << r.warnings[0];
    } else {
      EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
    }
    backend_->absentReadsLeft.clear();
  }
}

TEST_F(ChunkGarbageCollectorTest, FailedDeletesNeverLeaveAnIndexWithoutItsPack) {
  putManifest(kOld + 9, fileManifest({idOf("live")}));
  pack(kOld, {idOf("live")});
  pack(kOld + 1, {idOf("x")});
  pack(kOld + 2, {idOf("y")});
  backend_->refuseDeletes.insert(ik(kOld + 1));    // index stays: so must its pack
  backend_->throwOnDelete.insert(pk(kOld + 2));    // pack stays without index
  GcResult r = sweep();
  EXPECT_EQ(r.error, "2 pack delete(s) failed");
  EXPECT_EQ(r.deletedKeys, (std::vector<std::string>{ik(kOld + 2)}));
  EXPECT_TRUE(has(pk(kOld + 1)) && has(ik(kOld + 1)));
  EXPECT_TRUE(has(pk(kOld + 2)));
  EXPECT_FALSE(has(ik(kOld + 2)));

  // The next collection finishes the orphan pack.
  backend_->throwOnDelete.clear();
  backend_->refuseDeletes.clear();
  r = sweep();
  EXPECT_FALSE(r.error.has_value());
  EXPECT_FALSE(has(pk(kOld + 1)));
  EXPECT_FALSE(has(pk(kOld + 2)));
}

// One changed byte of a chunk id in an index hides the only copy of content
// a restore point needs, and makes its pack look like garbage. While any
// referenced chunk is listed by no index, each pack the sweep would delete
// is proven by its own bytes first.
TEST_F(ChunkGarbageCollectorTest, WhileReferencedContentIsListedByNoIndexOnlyPacksTheirBytesProveGarbageGo) {
  putManifest(kOld + 9, fileManifest({idOf("needed by an older point"), idOf("live")}));
  pack(kOld + 1, {idOf("needed by an older point")});  // its index damaged below
  pack(kOld + 2, {idOf("garbage")});                   // its index holds
  pack(kOld + 3, {idOf("damaged pack")});              // its bytes damaged below
  pack(kOld + 4, {idOf("unneeded")});                  // its record's length raised below
  pack(kOld + 5, {idOf("live")});
  const Bytes hiding = *local_->get(ik(kOld + 1));
  Bytes idx = hiding;
  idx[16 + 5] ^= 0x10;
  ASSERT_TRUE(local_->put(ik(kOld + 1), idx));
  // The pack proves that index damaged too, but what it lists no point needs.
  idx = *local_->get(ik(kOld + 4));
  idx[16 + 40] += 100;
  ASSERT_TRUE(local_->put(ik(kOld + 4), idx));
  Bytes damagedPack = *local_->get(pk(kOld + 3));
  damagedPack.back() ^= 0x01;
  ASSERT_TRUE(local_->put(pk(kOld + 3), damagedPack));

  GcResult r = sweep();
  EXPECT_FALSE(r.error.has_value()) << *r.error;
  EXPECT_EQ(std::set<std::string>(r.deletedKeys.begin(), r.deletedKeys.end()),
            (std::set<std::string>{ik(kOld + 2), pk(kOld + 2), ik(kOld + 4), pk(kOld + 4)}));
  EXPECT_EQ(*local_->get(ik(kOld + 1)), hiding) << "rebuilt from its pack";
  EXPECT_TRUE(has(pk(kOld + 1)));
  EXPECT_TRUE(has(pk(kOld + 3)) && has(ik(kOld + 3)));
  EXPECT_EQ(r.packsKeptForHiddenContent, 2);
  EXPECT_EQ(r.rebuiltIndexes, (std::vector<std::string>{ik(kOld + 1)}));
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("The index " + ik(kOld + 1) + " was damaged"), std::string::npos) << r.warnings[0];

  // Nothing is hidden any more: the next sweep reads no pack, keeps the
  // one restore points need and takes the unreferenced one on its index's word.
  backend_->reads.clear();
  r = sweep();
  EXPECT_EQ(r.deletedKeys, (std::vector<std::string>{ik(kOld + 3), pk(kOld + 3)}));
  EXPECT_EQ(backend_->reads[pk(kOld + 1)] + backend_->reads[pk(kOld + 3)], 0);
  EXPECT_TRUE(has(pk(kOld + 1)));
  EXPECT_TRUE(r.warnings.empty());
}

// A damage record explains content no index lists (the catalog leaves the
// copy out), and without hidden content no pack is read: the sweep costs
// what it did.
TEST_F(ChunkGarbageCollectorTest, WithNoHiddenContentThePacksAreNeverRead) {
  putManifest(kOld + 9, fileManifest({idOf("live"), idOf("recorded damaged")}));
  pack(kOld + 1, {idOf("live")});
  pack(kOld + 2, {idOf("garbage")});
  Bytes damaged = *local_->get(pk(kOld + 2));
  damaged.back() ^= 0x01;  // would leave the pack unproven, were it checked
  ASSERT_TRUE(local_->put(pk(kOld + 2), damaged));
  ASSERT_TRUE(local_->put("users/u1/sets/s1/packs/" + std::to_string(kOld + 3) + ".damaged-" + idOf("recorded damaged"),
                          Bytes{}));
  GcResult r = sweep();
  EXPECT_EQ(r.deletedKeys, (std::vector<std::string>{ik(kOld + 2), pk(kOld + 2)}));
  EXPECT_EQ(backend_->reads[pk(kOld + 1)], 0);
  EXPECT_EQ(backend_->reads[pk(kOld + 2)], 0);
  EXPECT_EQ(r.packsKeptForHiddenContent, 0);
}

TEST_F(ChunkGarbageCollectorTest, APackListingThatFailedDeletesNothing) {
  putManifest(kOld + 9, fileManifest({idOf("live")}));
  pack(kOld, {idOf("x")});
  backend_->failListings.insert("users/u1/sets/s1/packs/");
  GcResult r = sweep();
  EXPECT_EQ(r.error, "list packs failed for users/u1/sets/s1/packs/: listing interrupted");
  EXPECT_TRUE(has(pk(kOld)));
}

}  // namespace
}  // namespace corvane
