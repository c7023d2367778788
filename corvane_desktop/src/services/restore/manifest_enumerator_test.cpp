/*
 * Runs ManifestEnumeratorService over real folders and checks which manifests come back, what is
 * skipped and reported, and when the cache answers instead of the disk. The fixture hands the
 * service a factory that counts every backend it is asked for and a clock that moves only when a
 * test moves it. Cache hits therefore show as a count that stays put, and expiry needs no waiting.
 * Tests write manifests through a plain LocalBackend first, then enumerate as user "u1", the user
 * those keys are stored under.
 */
#include "services/restore/manifest_enumerator.h"

#include <gtest/gtest.h>

#include <fstream>

#include "services/restore/restore_test_fixture.h"

namespace corvane {
namespace {

using testing_support::RestoreTest;

// A folder backend that records every object it reads.
class RecordingBackend : public LocalBackend {
 public:
  // `reads` is borrowed, not owned: the list must outlive the backend, which the service may keep
  // alive inside its cached refs.
  RecordingBackend(std::filesystem::path root, std::vector<std::string>* reads)
      : LocalBackend(std::move(root), "Local PC"), reads_(reads) {}
  ObjectRead read(const std::string& key) override {
    // Recorded before the read, so an attempt that fails is listed too.
    reads_->push_back(key);
    return LocalBackend::read(key);
  }

 private:
  std::vector<std::string>* reads_;
};

class ManifestEnumeratorTest : public RestoreTest {
 protected:
  // Each call gives a new service with an empty cache, so a cache test must hold on to one
  // instance. The service owns a mutex and cannot be moved; it has to be returned directly as
  // built here. A clock passed in `options` is replaced by the fixture's.
  ManifestEnumeratorService enumerator(ManifestEnumeratorService::Options options = {}) {
    options.clock = [this] { return now_; };
    return ManifestEnumeratorService(
        db_,
        [this](const DestinationConfig& d) -> std::shared_ptr<BackupBackend> {
          // Counted before the throw below, so an offline share counts as an attempt as well.
          ++backendsMade_;
          if (d.destination() == BackupDestination::networkPc) throw StateError("share offline");
          // Needs a destination with a local path; a cloud one, which has none here, may only be
          // used where no backend gets built.
          return std::make_shared<RecordingBackend>(*d.localPath(), &reads_);
        },
        &audit_, options);
  }
  BackupSet setWith(const std::string& id, std::vector<DestinationConfig> destinations) {
    return BackupSet({.id = id, .name = id, .destinations = std::move(destinations)});
  }
  // The user "u1" is fixed in the key. A failed ASSERT in this helper ends only the helper, not
  // the calling test.
  void putManifest(const std::filesystem::path& dest, const std::string& setId, const std::string& name,
                   const std::string& body) {
    LocalBackend b(dest, "Local PC");
    ASSERT_TRUE(b.put("users/u1/sets/" + setId + "/manifests/" + name, toBytes(body)));
  }

  SystemTime now_ = fromEpochMillis(1767300000000);
  int backendsMade_ = 0;
  std::vector<std::string> reads_;
};

TEST_F(ManifestEnumeratorTest, FingerprintCoversUserAndDestinationCountsInIdOrder) {
  std::vector<BackupSet> sets = {
      setWith("b", {DestinationConfig(BackupDestination::localPc, "/x")}),
      setWith("a", {DestinationConfig(BackupDestination::localPc, "/x"), DestinationConfig(BackupDestination::cloud)})};
  // Given as b, a but written as a, b: set a has two destinations ("a#2"), set b one ("b#1").
  EXPECT_EQ(ManifestEnumeratorService::fingerprint("u1", sets), "u=u1|a#2|b#1");
}

TEST_F(ManifestEnumeratorTest, ListsEveryDestinationAndSkipsWhatCannotBeRead) {
  putManifest(dest1_, "s1", "1.json", R"({"n":1})");
  putManifest(dest1_, "s1", "2.json", "not json");
  // Valid JSON, but a list rather than a map, so it must be skipped like the broken text of
  // 2.json.
  putManifest(dest1_, "s1", "3.json", "[1,2]");
  // The content would parse, so only its name can keep this one out.
  putManifest(dest1_, "s1", "4.json.tmp", "{}");
  putManifest(dest2_, "s1", "5.json", R"({"n":5})");
  auto set = setWith("s1", {DestinationConfig(BackupDestination::localPc, dest1_.string()),
                            DestinationConfig(BackupDestination::networkPc, "//offline/share"),
                            DestinationConfig(BackupDestination::localPc, dest2_.string())});
  auto refs = enumerator().enumerateAllManifests("u1", std::vector<BackupSet>{set});
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].manifestStorageKey, "users/u1/sets/s1/manifests/1.json");
  EXPECT_EQ(refs[0].destinationIndex, 0u);
  EXPECT_EQ(refs[1].manifest["n"], 5);
  // The offline share keeps index 1, so the second folder stays at 2: indexes refer to the set's
  // own list, not to the destinations that answered.
  EXPECT_EQ(refs[1].destinationIndex, 2u);
  for (const auto& key : reads_) EXPECT_EQ(key.find(".tmp"), std::string::npos);

  auto event = lastAudit();
  // Only the share counts; the unparsable manifests on the first folder do not make that
  // destination unreachable.
  EXPECT_EQ(event.detail, "Manifest enumeration partial: 1 destination(s) unreachable");
  EXPECT_EQ(event.eventTypeName, "rotationProgress");
  EXPECT_EQ(event.outcomeName, "failure");
  ASSERT_TRUE(event.metadata.has_value());
  EXPECT_EQ((*event.metadata)["event_subtype"], "enumeration_partial");
  EXPECT_EQ((*event.metadata)["unreachable"], Json::array({"s1:network_pc"}));
}

TEST_F(ManifestEnumeratorTest, NoSetsGiveAnEmptyListAndNoAuditEvent) {
  const auto before = audit_.count();
  EXPECT_TRUE(enumerator().enumerateAllManifests("u1").empty());  // the database holds no set
  EXPECT_TRUE(enumerator().enumerateAllManifests("u1", std::vector<BackupSet>{}).empty());
  EXPECT_EQ(audit_.count(), before);
}

TEST_F(ManifestEnumeratorTest, TheCacheServesTheSameUserAndSetsForSixtySeconds) {
  putManifest(dest1_, "s1", "1.json", "{}");
  std::vector<BackupSet> sets = {setWith("s1", {DestinationConfig(BackupDestination::localPc, dest1_.string())})};
  auto service = enumerator();
  EXPECT_EQ(service.enumerateAllManifests("u1", sets).size(), 1u);
  putManifest(dest1_, "s1", "2.json", "{}");
  EXPECT_EQ(service.enumerateAllManifests("u1", sets).size(), 1u);  // cached
  EXPECT_EQ(backendsMade_, 1);

  // One second past the 60-second lifetime, so the next call enumerates again and finds 2.json.
  now_ += std::chrono::seconds(61);
  EXPECT_EQ(service.enumerateAllManifests("u1", sets).size(), 2u);
  EXPECT_EQ(backendsMade_, 2);

  // Same set id, one more destination: the fingerprint goes from "s1#1" to "s1#2" and misses the
  // cache though the clock stood still. Two more backends make 2 + 2 = 4.
  std::vector<BackupSet> more = {setWith("s1", {DestinationConfig(BackupDestination::localPc, dest1_.string()),
                                                DestinationConfig(BackupDestination::localPc, dest2_.string())})};
  service.enumerateAllManifests("u1", more);
  EXPECT_EQ(backendsMade_, 4);

  service.setCacheEnabled(false);
  service.enumerateAllManifests("u1", more);
  service.enumerateAllManifests("u1", more);
  // With the cache off both calls build two backends each: 4 + 2 + 2 = 8.
  EXPECT_EQ(backendsMade_, 8);
}

TEST_F(ManifestEnumeratorTest, AListingThatFailsPartWayCountsAsUnreachable) {
  putManifest(dest1_, "s1", "1.json", "{}");
  struct Broken : LocalBackend {
    using LocalBackend::LocalBackend;
    // The listing still carries the key of 1.json and is only marked incomplete, so the empty
    // result below shows that a partial listing is dropped whole.
    KeyListing listChecked(const std::string& prefix) override {
      KeyListing l = LocalBackend::listChecked(prefix);
      l.complete = false;
      l.detail = "page 2 failed";
      return l;
    }
  };
  ManifestEnumeratorService service(
      db_, [this](const DestinationConfig&) { return std::make_shared<Broken>(dest1_, "Local PC"); }, &audit_);
  auto set = setWith("s1", {DestinationConfig(BackupDestination::localPc, dest1_.string())});
  EXPECT_TRUE(service.enumerateAllManifests("u1", std::vector<BackupSet>{set}).empty());
  EXPECT_EQ((*lastAudit().metadata)["unreachable"], Json::array({"s1:local_pc"}));
}

// A folder destination that holds nothing to list is named by its real
// cause: gone, a file where the folder should be, or a file where a folder on
// its way should be.
TEST_F(ManifestEnumeratorTest, AnUnreadableFolderIsNamedByItsRealCause) {
  namespace fs = std::filesystem;
  const fs::path root = scratch_.root() / "causes";
  fs::create_directories(root);
  // The temporary stream closes at the end of the statement, so the file is on disk before any
  // case runs.
  std::ofstream(root / "file") << "not a folder";
  struct Case {
    const char* what;
    fs::path folder;
    std::string detail;
  };
  // The last two cases expect the message to name the path that blocks the way: for file/a/b that
  // is "file", not the nearer parent "a", which does not exist.
  const Case cases[] = {
      {"gone", root / "gone", "the destination folder " + (root / "gone").string() + " is missing"},
      {"a file in its place", root / "file", "the destination folder " + (root / "file").string() + " is not a folder"},
      {"a file on its way", root / "file" / "backups",
       "the destination folder " + (root / "file" / "backups").string() + " cannot be there: " +
           (root / "file").string() + " is not a folder"},
      {"a file further up", root / "file" / "a" / "b",
       "the destination folder " + (root / "file" / "a" / "b").string() + " cannot be there: " +
           (root / "file").string() + " is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto set = setWith("s1", {DestinationConfig(BackupDestination::localPc, c.folder.string())});
    const auto unreadable = enumerator().forEachManifest("u1", {set}, [](ManifestRef&&) {});
    // Must be an ASSERT: the next line indexes the first element.
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].detail, c.detail);
  }
}

}  // namespace
}  // namespace corvane
