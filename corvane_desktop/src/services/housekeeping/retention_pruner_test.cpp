#include "services/housekeeping/retention_pruner.h"

#include <gtest/gtest.h>

#include <map>

#include "hashing/content_hasher.h"
#include "services/catalog/manifest_refs_cache.h"
#include "services/housekeeping/chunk_garbage_collector.h"
#include "services/housekeeping/faulty_backend_test_fixture.h"
#include "services/housekeeping/store_keys.h"
#include "services/housekeeping/store_test_fixture.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/keys_test_fixture.h"
#include "services/storage/local_backend.h"

namespace corvane {
namespace {

using testing_support::FaultyBackend;

constexpr const char* kPrefix = "users/u1/sets/s1/manifests/";

class RetentionPrunerTest : public testing_support::ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    local_ = std::make_unique<LocalBackend>(scratch() / "dest", "Local PC");
    backend_ = std::make_unique<FaultyBackend>(*local_);
  }
  void putManifests(int count, std::int64_t firstRun = 1700000000000) {
    for (int i = 0; i < count; ++i) putManifest(firstRun + i);
  }
  void putManifest(std::int64_t runStart) {
    ASSERT_TRUE(local_->put(kPrefix + std::to_string(runStart) + ".json", toBytes("{}")));
  }
  bool exists(std::int64_t runStart) { return local_->get(kPrefix + std::to_string(runStart) + ".json").has_value(); }

  std::unique_ptr<LocalBackend> local_;
  std::unique_ptr<FaultyBackend> backend_;
};

TEST_F(RetentionPrunerTest, RetainBelowOneListsNothingAndDeletesNothing) {
  putManifests(3);
  for (std::int64_t retain : {0, -1}) {
    PruneResult r = RetentionPruner::pruneManifests(*backend_, retain, "s1", "u1");
    EXPECT_EQ(r.toString(), "PruneResult(total=0, kept=0, deleted=0)");
  }
  EXPECT_EQ(backend_->lists, 0);
  EXPECT_EQ(backend_->removes, 0);
}

TEST_F(RetentionPrunerTest, KeepsTheNewestRetainRuns) {
  struct Case {
    int manifests;
    std::int64_t retain;
    std::int64_t deleted;
  };
  for (Case c : {Case{30, 30, 0}, Case{31, 30, 1}, Case{5, 2, 3}, Case{1, 1, 0}, Case{0, 3, 0}}) {
    SCOPED_TRACE(std::to_string(c.manifests) + " manifests, retain " + std::to_string(c.retain));
    std::filesystem::remove_all(scratch() / "dest");
    putManifests(c.manifests);
    PruneResult r = RetentionPruner::pruneManifests(*backend_, c.retain, "s1", "u1");
    EXPECT_EQ(r.total, c.manifests);
    EXPECT_EQ(r.kept, c.manifests - c.deleted);
    EXPECT_EQ(r.deleted, c.deleted);
    ASSERT_EQ(r.deletedKeys.size(), static_cast<std::size_t>(c.deleted));
    for (std::int64_t i = 0; i < c.deleted; ++i) {
      EXPECT_EQ(r.deletedKeys[i], kPrefix + std::to_string(1700000000000 + i) + ".json");
      EXPECT_FALSE(exists(1700000000000 + i));
    }
    for (std::int64_t i = c.deleted; i < c.manifests; ++i) EXPECT_TRUE(exists(1700000000000 + i));
    EXPECT_FALSE(r.error.has_value());
  }
}

// The caller settles what it keeps about the points (this machine's record
// of them, a key rotation's plan) before any of them is deleted: a stop in
// between leaves points that are there but no longer expected, never points
// expected but gone. When it cannot, nothing is deleted.
TEST_F(RetentionPrunerTest, TheCallerHearsOfThePointsBeforeAnyIsDeletedAndItsRefusalDeletesNothing) {
  putManifests(4);
  std::vector<std::string> told;
  bool allThereWhenTold = false;
  PruneResult r = RetentionPruner::pruneManifests(
      *backend_, 2, "s1", "u1", nullptr, [&](const std::vector<std::string>& keys) {
    told = keys;
    allThereWhenTold = exists(1700000000000) && exists(1700000000001);
  });
  EXPECT_EQ(told, (std::vector<std::string>{std::string(kPrefix) + "1700000000000.json",
                                            std::string(kPrefix) + "1700000000001.json"}));
  EXPECT_TRUE(allThereWhenTold);
  EXPECT_EQ(r.deletedKeys, told);

  putManifests(2, 1600000000000);
  const int removes = backend_->removes;
  r = RetentionPruner::pruneManifests(*backend_, 2, "s1", "u1", nullptr, [](const std::vector<std::string>&) {
    throw StateError("database is locked");
  });
  EXPECT_EQ(backend_->removes, removes);
  EXPECT_EQ(r.deleted, 0);
  EXPECT_TRUE(exists(1600000000000) && exists(1600000000001));
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("database is locked"), std::string::npos) << *r.error;
}

TEST_F(RetentionPrunerTest, OrdersRunsByTimeNotByTextSoTheNewestStays) {
  // As text "999..." sorts after "1000...", which would delete the newest run.
  putManifest(999999999999);
  putManifest(1000000000000);
  PruneResult r = RetentionPruner::pruneManifests(*backend_, 1, "s1", "u1");
  ASSERT_EQ(r.deletedKeys.size(), 1u);
  EXPECT_EQ(r.deletedKeys[0], std::string(kPrefix) + "999999999999.json");
  EXPECT_TRUE(exists(1000000000000));
}

TEST_F(RetentionPrunerTest, ObjectsThatAreNotManifestsAreNeitherCountedNorDeleted) {
  putManifests(3);
  ASSERT_TRUE(local_->put(std::string(kPrefix) + "1.json.partial", toBytes("x")));
  ASSERT_TRUE(local_->put("users/u1/sets/s1/packs/1.pack", toBytes("x")));
  PruneResult r = RetentionPruner::pruneManifests(*backend_, 1, "s1", "u1");
  EXPECT_EQ(r.total, 3);
  EXPECT_EQ(r.deleted, 2);
  EXPECT_TRUE(local_->get(std::string(kPrefix) + "1.json.partial").has_value());
  EXPECT_TRUE(local_->get("users/u1/sets/s1/packs/1.pack").has_value());
}

TEST_F(RetentionPrunerTest, FailedDeletesAreReportedAndTheRestStillTried) {
  putManifests(5);
  backend_->refuseDeletes.insert(kPrefix + std::to_string(1700000000000) + ".json");
  backend_->throwOnDelete.insert(kPrefix + std::to_string(1700000000002) + ".json");
  PruneResult r = RetentionPruner::pruneManifests(*backend_, 1, "s1", "u1");
  EXPECT_EQ(r.total, 5);
  EXPECT_EQ(r.kept, 1);
  EXPECT_EQ(r.deleted, 2);
  EXPECT_EQ(r.error, "2 of 4 deletes failed");
  EXPECT_EQ(r.toString(), "PruneResult(total=5, kept=1, deleted=2, error=2 of 4 deletes failed)");
  EXPECT_TRUE(exists(1700000000000));
  EXPECT_FALSE(exists(1700000000001));
  EXPECT_TRUE(exists(1700000000002));
  EXPECT_TRUE(exists(1700000000004));
}

TEST_F(RetentionPrunerTest, AnIncompleteListingDeletesNothing) {
  putManifests(5);
  backend_->failListings.insert(kPrefix);
  PruneResult r = RetentionPruner::pruneManifests(*backend_, 1, "s1", "u1");
  EXPECT_EQ(r.total, 0);
  EXPECT_EQ(r.deleted, 0);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->rfind(std::string("list failed for ") + kPrefix + ": ", 0), 0u);
  EXPECT_EQ(backend_->removes, 0);
}

// A point whose run failed (marked under incomplete/) does not count among
// the points kept: the newest `retain` complete points stay, with at most
// `retain` failed ones newer than the oldest of them; a pruned failed
// point's marker goes with it.
TEST_F(RetentionPrunerTest, PointsOfFailedRunsDoNotCountAmongTheKeptOnes) {
  struct Case {
    const char* points;  // oldest first: C complete, I of a failed run
    std::int64_t retain;
    const char* deleted;  // 'x' under each point pruned
  };
  const std::vector<Case> cases = {
      {"CCII", 2, "...."},  {"CCCII", 2, "x...."}, {"CICIC", 2, "xx..."},
      {"IIII", 2, "xx.."},  {"CIIIC", 1, "xxxx."}, {"CCIII", 2, "..x.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.points) + ", retain " + std::to_string(c.retain));
    std::filesystem::remove_all(scratch() / "dest");
    const std::string points = c.points;
    auto key = [](std::size_t i) { return kPrefix + std::to_string(1700000000000 + static_cast<std::int64_t>(i)) + ".json"; };
    for (std::size_t i = 0; i < points.size(); ++i) {
      putManifest(1700000000000 + static_cast<std::int64_t>(i));
      if (points[i] == 'I') ASSERT_TRUE(local_->put(incompletePointMarkerKey(key(i)), toBytes("{}")));
    }
    PruneResult r = RetentionPruner::pruneManifests(*backend_, c.retain, "s1", "u1");
    EXPECT_FALSE(r.error.has_value()) << *r.error;
    std::string deleted;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const bool gone = !exists(1700000000000 + static_cast<std::int64_t>(i));
      deleted += gone ? 'x' : '.';
      if (points[i] == 'I')
        EXPECT_EQ(local_->get(incompletePointMarkerKey(key(i))).has_value(), !gone) << "the marker of point " << i;
    }
    EXPECT_EQ(deleted, c.deleted);
    EXPECT_EQ(r.deleted, static_cast<std::int64_t>(std::count(deleted.begin(), deleted.end(), 'x')));
  }
}

// Without the list of failed runs' points, a failed one could be kept in
// place of a complete one: nothing is deleted.
TEST_F(RetentionPrunerTest, AFailedListingOfTheFailedRunsMarksDeletesNothing) {
  putManifests(5);
  backend_->failListings.insert("users/u1/sets/s1/incomplete/");
  PruneResult r = RetentionPruner::pruneManifests(*backend_, 1, "s1", "u1");
  EXPECT_EQ(r.deleted, 0);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->find("users/u1/sets/s1/incomplete/"), std::string::npos) << *r.error;
  EXPECT_EQ(backend_->removes, 0);
}

// A point under an earlier key of this machine's set-up (its salt, a
// wrapped key the machine no longer holds) is never pruned: only that key
// restores it. Every other point goes as before: another set-up's, one
// naming the key held (damaged), a plaintext one; and every point while no
// key set-up is unlocked.
TEST_F(RetentionPrunerTest, APointUnderAnEarlierKeyOfThisMachineIsNeverPruned) {
  auto envelope = [](const std::string& salt, const std::string& wrapped, std::size_t bodyLetters) {
    return R"({"encryption_version":2,"kdf_params":{"algorithm":"argon2id","salt":")" + salt +
           R"("},"master_key_envelope":{"wrapped_b64":")" + wrapped +
           R"("},"manifest_body_encryption":"v1","encrypted_body":")" + std::string(bodyLetters, 'A') + R"("})";
  };
  const HeldKeyNames held{.wrappedKeys = {"bmV3"}, .salt = "c2FsdA=="};
  struct Point {
    const char* what;
    std::string text;
  };
  // Oldest first; the two newest are kept by a retention of two.
  const std::vector<Point> points = {
      {"earlier key", envelope("c2FsdA==", "b2xk", 16)},
      {"earlier key, a body past the first bytes read", envelope("c2FsdA==", "b2xkZXI=", 200000)},
      {"another set-up's key", envelope("b3RoZXI=", "b2xk", 16)},
      {"the key held (damaged)", envelope("c2FsdA==", "bmV3", 16)},
      {"plaintext", R"({"files":[]})"},
      // Kept: readable (no key is given here to prove an encrypted one).
      {"newest but one", R"({"files":[]})"},
      {"newest", R"({"files":[]})"},
  };
  struct Case {
    const char* name;
    std::optional<HeldKeyNames> held;
    const char* deleted;  // 'x' under each point pruned
  };
  const std::vector<Case> cases = {
      {"unlocked", held, "..xxx.."},
      {"no keys given", std::nullopt, "xxxxx.."},
      {"locked (no salt held)", HeldKeyNames{.wrappedKeys = {"bmV3"}, .salt = ""}, "xxxxx.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch() / "dest");
    for (std::size_t i = 0; i < points.size(); ++i) {
      ASSERT_TRUE(local_->put(kPrefix + std::to_string(1700000000000 + static_cast<std::int64_t>(i)) + ".json",
                              toBytes(points[i].text)));
    }
    PruneResult r = RetentionPruner::pruneManifests(*backend_, 2, "s1", "u1", c.held ? &*c.held : nullptr);
    EXPECT_FALSE(r.error.has_value()) << *r.error;
    std::string deleted;
    for (std::size_t i = 0; i < points.size(); ++i) deleted += exists(1700000000000 + static_cast<std::int64_t>(i)) ? '.' : 'x';
    EXPECT_EQ(deleted, c.deleted);
    const auto count = static_cast<std::int64_t>(std::count(deleted.begin(), deleted.end(), 'x'));
    EXPECT_EQ(r.deleted, count);
    EXPECT_EQ(r.kept, static_cast<std::int64_t>(points.size()) - count);
    EXPECT_EQ(r.earlierKeyKept.size(), static_cast<std::size_t>(std::count(deleted.begin(), deleted.begin() + 2, '.')));
  }
}

// Only points proven whole count among the N kept: a point whose manifest
// records its run failed (even without a marker, as when the marker's write
// failed or the run was stopped before it), and one whose manifest cannot be
// read to its end (cut short, damaged, encrypted under a key not given),
// stay while they are newer than the oldest point kept, but never in a
// proven point's place. Plain and encrypted.
TEST_F(RetentionPrunerTest, OnlyProvenPointsCountAmongTheKeptOnes) {
  const Bytes key(32, 0x42);
  auto encryptor = createAesGcmEncryptor(key);
  const KdfParams kdf = testing_support::fastKdfParams(Bytes(16, 1));
  const std::string entries =
      R"([{"path":"/s/a","relative_path":"s/a","hash":")" + std::string(64, 'a') +
      R"(","size":1,"modified_at":"2026-01-01T00:00:00.000","storage_key":")" + std::string(64, 'a') + R"("}]})";
  auto plain = [&](bool complete) {
    return R"({"version":1,"backup_set_id":"s1","run_complete":)" + std::string(complete ? "true" : "false") +
           R"(,"failed_item_count":)" + (complete ? "0" : "1") + R"(,"files":)" + entries;
  };
  auto encrypted = [&](const std::string& text) {
    return wrapManifestWithBodyEncryption(*encryptor, Json::parse(text), kdf, std::nullopt).dump();
  };
  auto cut = [](const std::string& text) { return text.substr(0, text.size() / 2); };
  auto flipped = [](std::string text) {
    // A letter of the base64 body changed: it no longer authenticates.
    const std::size_t at = text.rfind("\"}") - 10;
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
  };
  // Letters, oldest first: C complete, c complete by an older run (no
  // record), F a failed run's by its manifest alone, D cut in half; E, X, G:
  // complete, damaged and failed, encrypted.
  auto text = [&](char point) {
    switch (point) {
      case 'C': return plain(true);
      case 'c': return std::string(R"({"version":1,"files":[]})");
      case 'F': return plain(false);
      case 'D': return cut(plain(true));
      case 'E': return encrypted(plain(true));
      case 'X': return flipped(encrypted(plain(true)));
      default: return encrypted(plain(false));  // 'G'
    }
  };
  struct Case {
    const char* points;
    std::int64_t retain;
    bool withKey;
    const char* deleted;  // 'x' under each point pruned
  };
  const std::vector<Case> cases = {
      {"CCDC", 2, true, "x..."},  {"EEXE", 2, true, "x..."},  {"CCFC", 2, true, "x..."},
      {"EEGE", 2, true, "x..."},  {"cccFC", 2, true, "xx..."}, {"CFFFC", 1, true, "xxxx."},
      {"DDDC", 1, true, "xxx."},  {"CCDC", 1, true, "xxx."},  {"EEEE", 1, false, "...."},
      {"CDDDC", 1, true, "xxxx."}, {"CDDD", 1, true, "...."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.points) + ", retain " + std::to_string(c.retain) + (c.withKey ? "" : ", no key"));
    std::filesystem::remove_all(scratch() / "dest");
    const std::string points = c.points;
    for (std::size_t i = 0; i < points.size(); ++i) {
      ASSERT_TRUE(local_->put(kPrefix + std::to_string(1700000000000 + static_cast<std::int64_t>(i)) + ".json",
                              toBytes(text(points[i]))));
    }
    PruneResult r = RetentionPruner::prune(*backend_, c.retain, "s1", "u1",
                                           {.encryptor = c.withKey ? encryptor.get() : nullptr});
    EXPECT_FALSE(r.error.has_value()) << *r.error;
    std::string deleted;
    for (std::size_t i = 0; i < points.size(); ++i) deleted += exists(1700000000000 + static_cast<std::int64_t>(i)) ? '.' : 'x';
    EXPECT_EQ(deleted, c.deleted);
  }
}

// With content proven, a point counts only when every chunk it names is in a
// pack that is there. Three points, each naming a chunk of its own pack:
// with the newest pack lost, that point no longer restores whole: it is kept
// uncounted and reported, and the two older points stay. With only the
// newest index lost, its pack may still hold the chunk: the point is kept
// uncounted, but nothing says it lacks its data.
TEST_F(RetentionPrunerTest, APointCountsOnlyWhenItsDataIsInAPackThere) {
  struct Case {
    const char* label;
    const char* lose;  // "", ".pack" or ".idx" of the newest run
    const char* deleted;
    bool reportedLacking;
  };
  const Case cases[] = {
      {"all there", "", "x..", false},
      {"newest pack lost", ".pack", "...", true},
      {"newest index lost", ".idx", "...", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(scratch() / "dest");
    for (int i = 0; i < 3; ++i) {
      const std::int64_t run = 1700000000000 + i;
      const std::string body = "content of run " + std::to_string(i);
      const std::string id = hashChunk(toBytes(body));
      testing_support::writePack(*local_, "u1", "s1", run, {{id, toBytes(body)}});
      const Json manifest = {{"version", 1},
                             {"run_complete", true},
                             {"files", Json::array({{{"relative_path", "s/f"}, {"hash", id}, {"storage_key", id}}})}};
      ASSERT_TRUE(local_->put(kPrefix + std::to_string(run) + ".json", toBytes(manifest.dump())));
    }
    if (*c.lose) ASSERT_TRUE(local_->remove(testing_support::packKey("u1", "s1", 1700000000002, c.lose)));
    const PruneResult r = RetentionPruner::prune(*backend_, 2, "s1", "u1", {.proveContent = true});
    EXPECT_FALSE(r.error.has_value()) << *r.error;
    std::string deleted;
    for (int i = 0; i < 3; ++i) deleted += exists(1700000000000 + i) ? '.' : 'x';
    EXPECT_EQ(deleted, c.deleted);
    ASSERT_EQ(r.lackingContent.size(), c.reportedLacking ? 1u : 0u);
    if (c.reportedLacking) {
      EXPECT_EQ(r.lackingContent[0].manifestKey, kPrefix + std::string("1700000000002.json"));
      EXPECT_EQ(r.lackingContent[0].missingChunks, 1);
    }
  }
}

// The run's own new point is never pruned, whatever its number says: a
// point dated ahead of the clock (a clock set back during its run) goes
// after every other point in the order, yet it is the one the run just
// wrote. A point of a clock more than the tolerance ahead is no newest
// point either: the run at the true clock keeps its own.
TEST_F(RetentionPrunerTest, TheRunsOwnPointIsNeverPruned) {
  const std::int64_t now = 1800000000000;
  const std::int64_t minute = 60000;
  struct Case {
    const char* name;
    std::vector<std::int64_t> points;  // run numbers, oldest run first
    std::size_t own;                   // index of the run's own point
    std::vector<std::int64_t> kept;
  };
  const std::vector<Case> cases = {
      {"its clock was set back during its run", {now - 60 * minute, now + 120 * minute}, 1, {now + 120 * minute}},
      {"an earlier run's clock was 40 minutes fast", {now + 40 * minute, now - minute}, 1, {now - minute}},
      {"an earlier run's clock was 6 minutes fast", {now + 6 * minute, now - minute}, 1, {now - minute}},
  };
  // A failed run's own point counts among the failed ones kept (at most
  // `retain`), so an older failed one goes; the complete one stays.
  {
    std::filesystem::remove_all(scratch() / "dest");
    for (std::int64_t p : {now - 3 * minute, now - 2 * minute, now - minute}) putManifest(p);
    for (std::int64_t p : {now - 2 * minute, now - minute})
      ASSERT_TRUE(local_->put(incompletePointMarkerKey(kPrefix + std::to_string(p) + ".json"), toBytes("{}")));
    const std::string own = kPrefix + std::to_string(now - minute) + ".json";
    RetentionPruner::prune(*backend_, 1, "s1", "u1", {.ownPoint = own, .now = fromEpochMillis(now)});
    EXPECT_TRUE(exists(now - 3 * minute));
    EXPECT_FALSE(exists(now - 2 * minute));
    EXPECT_TRUE(exists(now - minute));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch() / "dest");
    for (std::int64_t p : c.points) putManifest(p);
    const std::string own = kPrefix + std::to_string(c.points[c.own]) + ".json";
    PruneResult r = RetentionPruner::prune(*backend_, 1, "s1", "u1", {.ownPoint = own, .now = fromEpochMillis(now)});
    EXPECT_FALSE(r.error.has_value()) << *r.error;
    std::vector<std::int64_t> kept;
    for (std::int64_t p : c.points)
      if (exists(p)) kept.push_back(p);
    EXPECT_EQ(kept, c.kept);
  }
}

// Points that need older ones (a SQL Server log its full and the logs
// between): what a kept point needs stays, so chains go whole or not at
// all; a point whose chain cannot be planned does not count as kept.
TEST_F(RetentionPrunerTest, WhatAKeptPointNeedsStays) {
  class Chains : public PointChains {
   public:
    explicit Chains(std::map<std::string, std::optional<std::vector<std::string>>> needs) : needs_(std::move(needs)) {}
    void add(const std::string& key, const Json&) override { added.push_back(key); }
    std::optional<std::vector<std::string>> needs(const std::string& key) const override {
      auto it = needs_.find(key.substr(key.rfind('/') + 1, 13));
      return it == needs_.end() ? std::optional<std::vector<std::string>>(std::vector<std::string>{}) : it->second;
    }
    std::vector<std::string> added;

   private:
    std::map<std::string, std::optional<std::vector<std::string>>> needs_;
  };
  auto name = [](int i) { return std::to_string(1700000000000 + i); };
  auto keys = [&](std::initializer_list<int> points) {
    std::vector<std::string> out;
    for (int p : points) out.push_back(kPrefix + name(p) + ".json");
    return out;
  };
  struct Case {
    const char* name;
    int points;
    std::map<std::string, std::optional<std::vector<std::string>>> needs;
    std::int64_t retain;
    const char* deleted;
  };
  const std::vector<Case> cases = {
      // A full and four logs, each log needing the full and the logs before.
      {"full and four logs",
       5,
       {{name(1), keys({0})}, {name(2), keys({0, 1})}, {name(3), keys({0, 1, 2})}, {name(4), keys({0, 1, 2, 3})}},
       3,
       "....."},
      // A full and two logs, then a new full and two logs: the old chain goes whole.
      {"two chains", 6, {{name(1), keys({0})}, {name(2), keys({0, 1})}, {name(4), keys({3})}, {name(5), keys({3, 4})}}, 3,
       "xxx..."},
      // Differentials need their full only.
      {"a full and differentials", 5, {{name(1), keys({0})}, {name(2), keys({0})}, {name(3), keys({0})}, {name(4), keys({0})}},
       2, ".xx.."},
      // The newest log's full is gone: it restores nothing and counts for nothing.
      {"a log without its full", 3, {{name(2), std::nullopt}}, 1, "x.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch() / "dest");
    putManifests(c.points);
    Chains chains(c.needs);
    PruneResult r = RetentionPruner::prune(*backend_, c.retain, "s1", "u1", {.chains = &chains});
    EXPECT_FALSE(r.error.has_value()) << *r.error;
    EXPECT_EQ(chains.added.size(), static_cast<std::size_t>(c.points)) << "every point is read";
    std::string deleted;
    for (int i = 0; i < c.points; ++i) deleted += exists(1700000000000 + i) ? '.' : 'x';
    EXPECT_EQ(deleted, c.deleted);
  }
}


// What a whole read proved of a point is kept beside its references in this
// machine's cache, and a point whose manifest has the same version is judged
// by it instead of being read whole again on every run; a manifest cut in
// half (another size and time: another version), or opened by a key that is
// not the one given now, is read again. The versions a folder gives, and the
// digest of the bytes where a destination gives none; plain and encrypted.
TEST_F(RetentionPrunerTest, AWholeReadIsNotRepeatedForAnUnchangedManifestAndIsForAChangedOne) {
  const Bytes key(32, 0x42);
  auto encryptor = createAesGcmEncryptor(key);
  auto otherKey = createAesGcmEncryptor(Bytes(32, 0x17));
  const KdfParams kdf = testing_support::fastKdfParams(Bytes(16, 1));
  const std::filesystem::path cacheFolder = scratch() / "refs-cache";
  auto text = [&](bool complete, bool encrypted) {
    const std::string plain = R"({"version":1,"backup_set_id":"s1","run_complete":)" +
                              std::string(complete ? "true" : "false") + R"(,"failed_item_count":)" +
                              (complete ? "0" : "1") + R"(,"files":[{"path":"/s/a","relative_path":"s/a","hash":")" +
                              std::string(64, 'a') + R"(","size":1,"modified_at":"2026-01-01T00:00:00.000"}]})";
    if (!encrypted) return plain;
    return wrapManifestWithBodyEncryption(*encryptor, Json::parse(plain), kdf, std::nullopt).dump();
  };
  auto keyOf = [](std::int64_t run) { return kPrefix + std::to_string(1700000000000 + run) + ".json"; };
  for (const bool versions : {true, false}) {
    for (const bool encrypted : {false, true}) {
      SCOPED_TRACE(std::string(versions ? "the folder's versions" : "versions by digest") +
                   (encrypted ? ", encrypted" : ", plain"));
      std::filesystem::remove_all(scratch() / "dest");
      std::filesystem::remove_all(cacheFolder);
      backend_->forwardVersions = versions;
      backend_->reads.clear();
      const std::filesystem::path cacheFile = ManifestRefsCache::fileFor(cacheFolder, backend_->identity(), "u1", "s1");
      // Each run stores its point and records its references at its version,
      // as a backup run does (no whole read: no proof).
      auto store = [&](std::int64_t run, bool complete) {
        ASSERT_TRUE(local_->put(keyOf(run), toBytes(text(complete, encrypted))));
        std::optional<std::string> version = backend_->objectVersion(keyOf(run));
        if (!version) version = "sha256:" + toHex(sha256(*local_->get(keyOf(run))));
        ManifestRefsCache cache = ManifestRefsCache::load(cacheFile);
        cache.put(keyOf(run), *version, encrypted ? manifestKeyCheck(key) : std::string(), {});
        cache.save(cacheFile);
      };
      auto prune = [&](std::int64_t own, AesGcmEncryptor* with) {
        return RetentionPruner::prune(*backend_, 2, "s1", "u1",
                                      {.encryptor = with, .ownPoint = keyOf(own), .refsCacheFolder = cacheFolder});
      };
      // Three runs, the last one failed: retain 2 keeps all three.
      store(0, true);
      store(1, true);
      store(2, false);
      PruneResult r = prune(2, encryptor.get());
      EXPECT_EQ(r.readWhole, 3);
      EXPECT_EQ(r.provenBefore, 0);
      EXPECT_EQ(r.deleted, 0);

      // The next run: only its own point is read whole; the failed one is
      // still known as failed, so the oldest complete one stays.
      store(3, true);
      std::map<std::string, int> readsBefore = backend_->reads;
      r = prune(3, encryptor.get());
      EXPECT_EQ(r.readWhole, 1);
      EXPECT_EQ(r.provenBefore, 2);
      EXPECT_EQ(r.deletedKeys, std::vector<std::string>{keyOf(0)});
      EXPECT_TRUE(exists(1700000000002)) << "the failed run's point is newer than the oldest kept one";
      if (versions) {
        for (std::int64_t run : {1, 2}) EXPECT_EQ(backend_->reads[keyOf(run)], readsBefore[keyOf(run)]) << run;
      }

      // Run 3's manifest is cut in half: it is read again, found damaged, and
      // does not count; run 2 (proven before) and the new run 4 are the two.
      std::filesystem::resize_file(scratch() / "dest" / keyOf(3), std::filesystem::file_size(scratch() / "dest" / keyOf(3)) / 2);
      store(4, true);
      r = prune(4, encryptor.get());
      EXPECT_EQ(r.readWhole, 2);  // run 4's own point and the cut one
      EXPECT_EQ(r.provenBefore, 2);
      EXPECT_EQ(r.deleted, 0);
      ASSERT_EQ(r.unprovenKept.size(), 1u);
      EXPECT_EQ(r.unprovenKept[0].rfind(keyOf(3), 0), 0u) << r.unprovenKept[0];

      // Unchanged again: nothing is read whole but what cannot be proven.
      r = prune(4, encryptor.get());
      EXPECT_EQ(r.readWhole, 1);  // the cut one, which stays unproven
      EXPECT_EQ(r.provenBefore, 3);
      if (encrypted) {
        // Another key given: no proof made under the first one is trusted.
        r = prune(4, otherKey.get());
        EXPECT_EQ(r.provenBefore, 0);
        EXPECT_EQ(r.deleted, 0) << "nothing opens under that key, so nothing is proven";
      }
    }
  }
  backend_->forwardVersions = false;
}

// The chunk cleanup reads every manifest it has no references of, whole:
// what that proves serves retention, which then reads none of them again.
TEST_F(RetentionPrunerTest, WhatTheChunkCleanupReadWholeIsNotReadAgain) {
  const std::filesystem::path cacheFolder = scratch() / "refs-cache";
  backend_->forwardVersions = true;
  for (std::int64_t run = 0; run < 3; ++run) {
    ASSERT_TRUE(local_->put(kPrefix + std::to_string(1700000000000 + run) + ".json",
                            toBytes(R"({"version":1,"run_complete":true,"failed_item_count":0,"files":[]})")));
  }
  GcOptions gc;
  gc.refsCacheFolder = cacheFolder;
  const GcResult swept = ChunkGarbageCollector::sweep(*backend_, "s1", "u1", gc);
  EXPECT_FALSE(swept.error.has_value()) << *swept.error;
  const PruneResult r = RetentionPruner::prune(*backend_, 2, "s1", "u1", {.refsCacheFolder = cacheFolder});
  EXPECT_EQ(r.readWhole, 0);
  EXPECT_EQ(r.provenBefore, 2);
  EXPECT_EQ(r.deleted, 1);
  backend_->forwardVersions = false;
}

}  // namespace
}  // namespace corvane
