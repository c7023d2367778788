/*
 * Checks findPointsShortfall against real folders and database records, down to the wording of its
 * reason. The tests store small manifest files, have DestinationPresence record them, then delete
 * files, edit records or plan rotation rows so that the three can disagree. The folders are then
 * listed afresh and the check compares that listing with the database. Recording has to come
 * before the deletions, since a point neither recorded nor planned is not expected anywhere.
 */
#include "services/rotation/rotation_shortfall.h"

#include <gtest/gtest.h>

#include "services/database/local_db_test_fixture.h"
#include "services/storage/destination_presence.h"
#include "services/storage/local_backend.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const std::string kUser = "u1";

// One set with two folder destinations (or an S3-compatible one and a
// folder), the points this machine stored on each recorded as a run that
// succeeded records them, and the rows of an open rotation.
class RotationShortfallTest : public testing::LocalDbTest {
 public:
  BackupSet makeSet(const std::string& id, std::optional<DestinationConfig> first = std::nullopt) {
    std::vector<DestinationConfig> destinations;
    for (const char* name : {"a", "b"}) {
      fs::create_directories(scratch_ / id / name);
      destinations.emplace_back(BackupDestination::localPc, (scratch_ / id / name).string());
    }
    // Only the configuration is swapped: folder a exists already and still holds the files of
    // destination 0, so a server destination is tested without a server.
    if (first) destinations.front() = *first;
    return BackupSet({.id = id, .name = "Docs", .destinations = destinations});
  }
  LocalBackend backendOf(const BackupSet& set, std::size_t d) {
    return LocalBackend(scratch_ / set.id() / (d == 0 ? "a" : "b"), "Local PC");
  }
  std::string key(const BackupSet& set, int point) {
    return "users/" + kUser + "/sets/" + set.id() + "/manifests/" + std::to_string(point) + ".json";
  }
  // Stores the points on destination `d` and records them.
  void store(const BackupSet& set, std::size_t d, std::vector<int> points) {
    LocalBackend backend = backendOf(set, d);
    // ASSERT_TRUE leaves this helper only, not the test that called it: after a failed put nothing
    // is recorded and the test runs on.
    for (int p : points) ASSERT_TRUE(backend.put(key(set, p), toBytes("{}")));
    DestinationPresence(db_).recordStored(set, set.destinations()[d], backend, kUser);
  }
  void remove(const BackupSet& set, std::size_t d, int point) {
    ASSERT_TRUE(backendOf(set, d).remove(key(set, point)));
  }
  // Seeded rows carry no status, so a second call sets each one by rotation id and manifest key.
  // The check looks up the open rotation itself, so these rows count without being handed to it.
  void plan(const BackupSet& set, const std::map<int, std::string>& statuses) {
    std::vector<DekRotationManifest> rows;
    for (const auto& [p, status] : statuses) rows.push_back({set.id(), "Local PC", key(set, p)});
    db_.seedDekRotationManifests(rows, "rot-1");
    for (const auto& [p, status] : statuses) db_.updateDekRotationStatus("rot-1", key(set, p), status);
  }
  // What each destination lists now, as the rotation's enumeration sees it.
  std::optional<std::string> shortfall(const BackupSet& set) {
    // A destination that lists nothing gets no entry at all, which the check reads as an empty
    // listing. Names go in rather than whole keys: users/u1/sets/set2/manifests/1.json becomes
    // 1.json, the form in which records and rows are compared.
    ListedPoints listed;
    for (std::size_t d = 0; d < set.destinations().size(); ++d) {
      LocalBackend backend = backendOf(set, d);
      for (const std::string& k : backend.list("users/" + kUser + "/sets/" + set.id() + "/manifests/")) {
        listed[{set.id(), d}].insert(DestinationPresence::pointName(k));
      }
    }
    // The walk stays at its default, rotate, so rows marked done take their points out of what is
    // expected.
    std::optional<PointsShortfall> found = findPointsShortfall(db_, {set}, listed);
    if (!found) return std::nullopt;
    EXPECT_EQ(found->setName, "Docs");
    return found->label + ": " + found->detail;
  }

  // Public because the case lambdas reach it through a RotationShortfallTest&, which protected
  // access from the derived test class would not allow.
  LocalDb db_;
};

// The total in each reason is the points listed plus those missing, so it can be smaller than the
// number stored.
TEST_F(RotationShortfallTest, AFolderListingFewerPointsThanStoredOrPlannedFallsShort) {
  struct Case {
    const char* what;
    std::function<void(RotationShortfallTest&, const BackupSet&)> arrange;
    std::optional<std::string> expected;  // the reason after "the destination folder <a>"
  };
  const std::vector<Case> cases = {
      {"every stored point listed",
       [](auto& t, const BackupSet& s) { t.store(s, 0, {1, 2, 3}); }, std::nullopt},
      {"a stale copy lists a point fewer",
       [](auto& t, const BackupSet& s) {
         t.store(s, 0, {1, 2, 3});
         t.remove(s, 0, 2);
       },
       " lists 2 of the 3 restore points of \"Docs\" that this machine stored there; missing: 2.json "
       "(is the drive connected?)"},
      {"names are only added: a later run's listing does not forget a lost point",
       [](auto& t, const BackupSet& s) {
         t.store(s, 0, {1, 2});
         t.remove(s, 0, 1);
         // The folder now holds only 2 and 3, while the record must still have 1 from the first
         // call. A record replaced by the latest listing would hide the loss.
         t.store(s, 0, {3});
       },
       " lists 2 of the 3 restore points of \"Docs\" that this machine stored there; missing: 1.json "
       "(is the drive connected?)"},
      {"the other drive of a swapped pair, its points already moved",
       [](auto& t, const BackupSet& s) {
         t.store(s, 0, {1, 2, 3, 4});
         // Expected is the record, 1 to 4, less the done 3 and 4, so a folder listing just 1 and 2
         // is complete.
         t.plan(s, {{3, "done"}, {4, "done"}, {1, "pending"}, {2, "pending"}});
         t.remove(s, 0, 3);
         t.remove(s, 0, 4);
       },
       std::nullopt},
      {"planned points not yet moved are missing",
       [](auto& t, const BackupSet& s) {
         t.store(s, 0, {1, 2, 3, 4, 5});
         // Only the status done takes a point out; failed and in_progress stay expected like
         // pending. That leaves 2 to 5, so the text says 4 and not 5, names three and folds the
         // last into (1 more).
         t.plan(s, {{1, "done"}, {2, "pending"}, {3, "failed"}, {4, "in_progress"}, {5, "pending"}});
         for (int p : {1, 2, 3, 4, 5}) t.remove(s, 0, p);
       },
       " lists 0 of the 4 restore points of \"Docs\" that this machine stored there; missing: 2.json, 3.json, "
       "4.json, … (1 more) (is the drive connected?)"},
      {"a record kept before the names were: a planned point not listed anywhere",
       [](auto& t, const BackupSet& s) {
         t.store(s, 0, {1, 2, 3});
         // Replaces the record store() made with a bare timestamp that holds no names. Point 3 is
         // then expected through its pending row alone and, recorded and listed nowhere, falls to
         // the set's first destination: 2 listed + 1 missing = 3.
         t.db_.saveSetting("destination_points:" + s.id() + ":" + *s.destinations()[0].localPath(),
                           "2026-01-01T00:00:00.000Z");
         t.plan(s, {{3, "pending"}});
         t.remove(s, 0, 3);
       },
       " lists 2 of the 3 restore points of \"Docs\" that this machine stored there; missing: 3.json "
       "(is the drive connected?)"},
      {"a damaged record: what no listed name can be is left out, a real name still counts",
       [](auto& t, const BackupSet& s) {
         t.store(s, 0, {1, 2, 3});
         // The usable names are 1.json, 3.json and 4.json. The folder lists 1, 2 and 3, so only 4
         // is missing, and the unrecorded 2 still counts towards the total: 3 listed + 1 missing =
         // 4.
         t.db_.saveSetting("destination_points:" + s.id() + ":" + *s.destinations()[0].localPath(),
                           R"({"at":"x","points":["1.json",5,null,"2.jsoo","","a/3.json","3.json","4.json"]})");
       },
       " lists 3 of the 4 restore points of \"Docs\" that this machine stored there; missing: 4.json "
       "(is the drive connected?)"},
      {"a planned point listed on the set's other destination",
       [](auto& t, const BackupSet& s) {
         // Destination 0 neither lists nor records point 3, yet destination 1 meets the row;
         // charging it to the first destination regardless would report a false shortfall.
         t.store(s, 1, {3});
         t.plan(s, {{3, "pending"}});
       },
       std::nullopt},
      {"points retention forgot before deleting them",
       [](auto& t, const BackupSet& s) {
         t.store(s, 0, {1, 2, 3});
         // Leaves only 3 in the record. Without this call the two removals below would read as
         // lost points.
         DestinationPresence(t.db_).forgetPoints(s, s.destinations()[0], {t.key(s, 1), t.key(s, 2)});
         t.remove(s, 0, 1);
         t.remove(s, 0, 2);
       },
       std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BackupSet set = makeSet("set" + std::to_string(++n));
    c.arrange(*this, set);
    const std::optional<std::string> found = shortfall(set);
    // Cleared before the checks because the continue below would skip it, and later cases plan
    // under the id rot-1 again.
    db_.clearDekRotation("rot-1");
    if (!c.expected) {
      // The message is built only when the expectation fails, so *found is not read while empty.
      EXPECT_FALSE(found) << *found;
      continue;
    }
    EXPECT_EQ(found.value_or("(none)"),
              "Local PC: the destination folder " + *set.destinations()[0].localPath() + *c.expected);
  }
}

// A folder the set names twice, spelt two ways, keeps a record under each
// spelling: a point retention deletes from it leaves both, so the rotation
// does not wait for it for good; another folder's record keeps its copy.
TEST_F(RotationShortfallTest, APointDeletedFromAFolderNamedTwiceLeavesTheRecordOfEachSpelling) {
  const fs::path folder = scratch_ / "twice" / "b";
  fs::create_directories(folder);
  // Folder c is a destination itself and also the step the third spelling goes through, so it has
  // to exist for c/../b to resolve.
  fs::create_directories(scratch_ / "twice" / "c");
  const std::vector<std::string> spellings = {folder.string(), folder.string() + "/",
                                              (scratch_ / "twice" / "c" / ".." / "b").string()};
  std::vector<DestinationConfig> destinations;
  for (const std::string& path : spellings) destinations.emplace_back(BackupDestination::localPc, path);
  destinations.emplace_back(BackupDestination::localPc, (scratch_ / "twice" / "c").string());
  const BackupSet set({.id = "twice", .name = "Docs", .destinations = destinations});
  LocalBackend same(folder, "Local PC");
  LocalBackend other(scratch_ / "twice" / "c", "Local PC");
  for (int p : {1, 2, 3}) {
    ASSERT_TRUE(same.put(key(set, p), toBytes("{}")));
    ASSERT_TRUE(other.put(key(set, p), toBytes("{}")));
  }
  for (std::size_t d = 0; d < destinations.size(); ++d) {
    DestinationPresence(db_).recordStored(set, destinations[d], d < spellings.size() ? same : other, kUser);
  }

  // Retention on the second spelling deletes point 1 from the folder.
  DestinationPresence(db_).forgetPoints(set, destinations[1], {key(set, 1)});
  // One removal empties the point from all three spellings, since they are one folder. Had the
  // record of spelling 0 or 2 kept 1.json, the check below would report it missing there.
  ASSERT_TRUE(same.remove(key(set, 1)));

  ListedPoints listed;
  for (std::size_t d = 0; d < destinations.size(); ++d) {
    for (const std::string& k : (d < spellings.size() ? same : other).list("users/" + kUser + "/sets/twice/manifests/")) {
      listed[{set.id(), d}].insert(DestinationPresence::pointName(k));
    }
  }
  const std::optional<PointsShortfall> found = findPointsShortfall(db_, {set}, listed);
  EXPECT_FALSE(found) << found->detail;
  for (std::size_t d = 0; d < spellings.size(); ++d) {
    // Read straight from the records, because the check cannot notice a name forgotten by mistake:
    // a point no longer recorded is simply not expected.
    EXPECT_EQ(DestinationPresence(db_).recordedPoints(set, destinations[d]),
              (std::set<std::string>{"2.json", "3.json"}))
        << spellings[d];
  }
  EXPECT_EQ(DestinationPresence(db_).recordedPoints(set, destinations.back()),
            (std::set<std::string>{"1.json", "2.json", "3.json"}));
}

// A bucket or container keeps a record of its own (by endpoint, bucket and
// prefix; by account, container and prefix), and its reason speaks of the
// bucket or container, not of a drive, whether it lists fewer points than
// stored or none at all.
TEST_F(RotationShortfallTest, AServerListingFewerPointsOrNoneFallsShortInItsOwnWords) {
  auto s3 = [](const std::string& bucket, std::optional<std::string> prefix) {
    Json settings{{"endpoint", "http://127.0.0.1:9000"}, {"bucket", bucket}, {"access_key", "k"}, {"secret_key", "s"}};
    if (prefix) settings["prefix"] = *prefix;
    return DestinationConfig(BackupDestination::s3Compatible, std::nullopt, settings);
  };
  auto azure = [](const std::string& container, std::optional<std::string> prefix) {
    Json settings{{"account", "acct"}, {"container", container}, {"access_key", "a2V5"}};
    if (prefix) settings["prefix"] = *prefix;
    return DestinationConfig(BackupDestination::azureBlob, std::nullopt, settings);
  };
  struct Case {
    DestinationConfig server;
    DestinationConfig other;  // another bucket or container of the same service
    std::vector<int> removed;
    std::string reason;
  } cases[] = {
      {s3("docs", "office"), s3("other", std::nullopt), {1},
       "S3-Compatible Storage: the S3-compatible bucket docs at http://127.0.0.1:9000 under office lists 1 of the 2 "
       "restore points of \"Docs\" that this machine stored there; missing: 1.json (was the bucket emptied or "
       "changed?)"},
      {s3("docs", "office"), s3("other", std::nullopt), {1, 2},
       "S3-Compatible Storage: the S3-compatible bucket docs at http://127.0.0.1:9000 under office lists 0 of the 2 "
       "restore points of \"Docs\" that this machine stored there; missing: 1.json, 2.json (was the bucket emptied "
       "or changed?)"},
      {azure("docs", "office"), azure("other", "office"), {1},
       "Azure Blob Storage: the Azure container docs of the account acct under office lists 1 of the 2 restore points of "
       "\"Docs\" that this machine stored there; missing: 1.json (was the container emptied or changed?)"},
      {azure("docs", std::nullopt), azure("docs", "elsewhere"), {1, 2},
       "Azure Blob Storage: the Azure container docs of the account acct lists 0 of the 2 restore points of \"Docs\" that "
       "this machine stored there; missing: 1.json, 2.json (was the container emptied or changed?)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The first two cases name the same bucket, so the id keeps their records and scratch folders
    // apart.
    const std::string id = "set-server-" + std::to_string(++n);
    SCOPED_TRACE(id);
    const BackupSet set = makeSet(id, c.server);
    store(set, 0, {1, 2});
    for (int point : c.removed) remove(set, 0, point);
    EXPECT_EQ(shortfall(set).value_or("(none)"), c.reason);
    // Another bucket or container holds no record of this one's points.
    EXPECT_FALSE(shortfall(makeSet(id, c.other)));
  }
}

}  // namespace
}  // namespace corvane
