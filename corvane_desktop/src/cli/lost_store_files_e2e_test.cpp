// Retention and the chunk collection act only on what the store proves,
// through the real executable, with files of the store lost for a while or
// for good:
//  - a pack lost (a disk error, a sync tool, a hand): a point whose data no
//    pack holds does not count among the points retention keeps, so the
//    older point that restores stays, and the run warns;
//  - an index lost while its pack is intact: a restore finds the pack's
//    content by its own bytes, and the collection rebuilds the index from
//    them instead of deleting the pack (the clock two days on, past the
//    grace period);
//  - an index the listing names that reads as absent (a server answering
//    404 while it heals) is a failed read: the pack of a run killed after
//    its manifest, whose lock names it dead, stays (S3 and Azurite behind
//    the fault-injecting server).
// After each case every listed point restores byte-identical to what the
// source held when it was made, or the run said which one no longer does.
#include "cli/keystore_encryption_test_fixture.h"
#include "cli/retention_test_fixture.h"
#include "cli/store_check_test_fixture.h"
#include "services/storage/local_backend.h"
#include "testkit/fault_http_test_fixture.h"

namespace corvane::clitest {
namespace {

using namespace corvane::testpeers;
using corvane::testkit::FaultAction;
using corvane::testkit::FaultHttpServer;

constexpr const char* kLostFilesFaketime = "/usr/bin/faketime";

class LostStoreFilesE2eTest : public RetentionE2eTest {
 protected:
  // The set's pack keys on `store`, oldest run first.
  static std::vector<std::string> packKeys(BackupBackend& store) {
    std::vector<std::string> packs;
    for (const std::string& key : store.list("users/")) {
      if (key.find("/packs/") != std::string::npos && key.ends_with(".pack")) packs.push_back(key);
    }
    std::sort(packs.begin(), packs.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return packs;
  }
  // The command run with the clock two days ahead.
  CliRun cliTwoDaysOn(const std::vector<std::string>& args) {
    std::vector<std::string> wrapped{"-f", "+" + std::to_string(2 * 24 * 3600) + "s", executable().string()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return runProgram(kLostFilesFaketime, wrapped, scratch());
  }
};

// Retention 2, three runs, the newest run's pack lost; then a fourth run.
// It stores again what the source still holds, but the third point's
// version of deep/c.txt was only in the lost pack: that point no longer
// restores whole. The run keeps it uncounted beside the two proven points
// (the second run's and its own), warns, and is no plain success.
TEST_F(LostStoreFilesE2eTest, APointWhoseDataAPackLostNeverTakesTheGoodPointsPlace) {
  const std::vector<std::function<ProofDestination()>> kinds = {
      [] { return ProofDestination{"folder", {}, 0, {}}; }, proofS3Destination, proofAzureDestination};
  int n = 0;
  for (const auto& kind : kinds) {
    const ProofDestination d = kind();
    SCOPED_TRACE(d.label);
    const std::string name = "Docs " + std::to_string(++n);
    const fs::path src = makeSource("src-" + std::to_string(n));
    std::unique_ptr<BackupBackend> store;
    if (d.store) {
      store = d.store();
      createSet(name, src, d.options(d.label == "S3" ? s3Peer().baseUrl() : azurePeer().baseUrl()), 2);
    } else {
      const fs::path folderStore = folder("store-" + std::to_string(n));
      store = std::make_unique<LocalBackend>(folderStore, "Local PC");
      createSet(name, src, {"--local-path", folderStore.string()}, 2);
    }
    std::vector<FileMap> made = backUpRuns(name, src, 3);
    if (::testing::Test::HasFailure()) return;
    const std::vector<std::string> packs = packKeys(*store);
    ASSERT_EQ(packs.size(), 3u);
    ASSERT_TRUE(store->remove(packs.back()));

    writeFile(src / "deep" / "c.txt", "run 3\n");
    const CliRun fourth = cli({"backup", "start", name});
    EXPECT_EQ(fourth.exitCode, 3) << fourth.out << fourth.err;
    EXPECT_NE(fourth.out.find("no longer restores whole: 1 chunk of its data is in no pack there"),
              std::string::npos)
        << fourth.out;
    EXPECT_EQ(fourth.out.find("✓ Backup complete"), std::string::npos) << fourth.out;
    made.push_back(filesBelow(src));

    const std::vector<Json> listed = points(name);
    ASSERT_EQ(listed.size(), 3u) << fourth.out;
    EXPECT_EQ(restored(name, src, version(listed[0])).first, digests(made[1]));
    EXPECT_EQ(restored(name, src, version(listed[2])).first, digests(made[3]));
    // The third point lacks what only the lost pack held, and says so.
    const CliRun lacking = cli({"restore", "run", name, "--output", (scratch() / ("lacking-" + name)).string(),
                                "--version", version(listed[1])});
    EXPECT_NE(lacking.exitCode, 0) << lacking.out;
    EXPECT_NE((lacking.out + lacking.err).find("c.txt"), std::string::npos) << lacking.out << lacking.err;
  }
}

// An index lost while its pack is intact, on a plain and an encrypted set:
// the first point's only copy of older.txt is in that pack. A restore finds
// it by the pack's own bytes; two days on, the collection rebuilds the index
// from them (and says so) instead of deleting the pack; every point restores
// byte-identical.
TEST_F(LostStoreFilesE2eTest, AnIndexLostWhileItsPackIsIntactNeverGetsThePackDeleted) {
  if (!fs::exists(kLostFilesFaketime)) GTEST_SKIP() << "faketime is not installed";
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    if (encrypted) setUpKeystoreEncryption(db(), "a long pass phrase for the test");
    const std::string name = encrypted ? "Sealed" : "Plain";
    const fs::path src = makeSource("src-" + name);
    const fs::path store = folder("store-" + name);
    const std::string older = incompressible(50000);
    writeFile(src / "older.txt", older);
    createSet(name, src, {"--local-path", store.string()}, 30);
    std::vector<FileMap> made;
    ASSERT_EQ(cli({"backup", "start", name}).exitCode, 0);
    made.push_back(filesBelow(src));
    fs::remove(src / "older.txt");
    writeFile(src / "newer.txt", "content of the newer point\n");
    ASSERT_EQ(cli({"backup", "start", name}).exitCode, 0);
    made.push_back(filesBelow(src));

    LocalBackend local(store, "Local PC");
    const std::vector<std::string> packs = packKeys(local);
    ASSERT_EQ(packs.size(), 2u);
    const fs::path pack = store / packs.front();
    fs::path idx = pack;
    idx.replace_extension(".idx");
    const std::string packBytes = readFile(pack);
    ASSERT_TRUE(fs::remove(idx));

    std::vector<Json> listed = points(name);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(restored(name, src, version(listed[0])).first, digests(made[0])) << "found by the pack's own bytes";

    const CliRun later = cliTwoDaysOn({"backup", "start", name});
    EXPECT_EQ(later.exitCode, 0) << later.out << later.err;
    EXPECT_NE(later.out.find("was missing while its pack holds content that restore points need. It was rebuilt "
                             "from its pack"),
              std::string::npos)
        << later.out;
    ASSERT_TRUE(fs::exists(pack)) << later.out;
    EXPECT_EQ(readFile(pack), packBytes);
    EXPECT_TRUE(fs::exists(idx)) << later.out;
    made.push_back(filesBelow(src));

    listed = points(name);
    ASSERT_EQ(listed.size(), 3u);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      SCOPED_TRACE("point " + std::to_string(i));
      EXPECT_EQ(restored(name, src, version(listed[i])).first, digests(made[i]));
    }
  }
}

// A run killed after storing its manifest leaves its lock behind, naming it
// dead; the next run's collection then meets its pack's index answered with
// 404 (a server healing or rebalancing) although the listing names it. That
// is a read that failed: the pack and index stay, and once the answers are
// whole again every point restores byte-identical.
TEST_F(LostStoreFilesE2eTest, AListedIndexAnsweredAbsentIsAFailedReadNotAMissingIndex) {
  const std::vector<std::function<ProofDestination()>> kinds = {proofS3Destination, proofAzureDestination};
  int n = 0;
  for (const auto& kind : kinds) {
    const ProofDestination d = kind();
    SCOPED_TRACE(d.label);
    const std::string name = "Docs " + std::to_string(++n);
    const fs::path src = makeSource("src-" + std::to_string(n));
    FaultHttpServer proxy("127.0.0.1", d.upstreamPort);
    createSet(name, src, d.options(proxy.url()), 30);
    std::vector<FileMap> made;
    ASSERT_EQ(cli({"backup", "start", name}).exitCode, 0);
    made.push_back(filesBelow(src));

    // The second run is killed once its manifest is stored, while it
    // releases its lock.
    writeFile(src / "deep" / "c.txt", "only the second point holds this\n");
    proxy.addRule("DELETE", "/locks/", FaultAction::reply(500, "").held(), -1);
    const Spawned second = spawnCli({"backup", "start", name}, scratch() / "procs", "killed-" + std::to_string(n));
    spawned_.push_back(second);
    ASSERT_TRUE(waitFor([&] { return proxy.heldReplies() > 0; }, std::chrono::minutes(2))) << second.output();
    ASSERT_GE(proxy.count("PUT", "/manifests/"), 2u) << second.output();
    killNow(second);
    spawned_.pop_back();
    proxy.clearRules();
    made.push_back(filesBelow(src));

    std::unique_ptr<BackupBackend> store = d.store();
    const std::vector<std::string> packs = packKeys(*store);
    ASSERT_EQ(packs.size(), 2u);
    const std::string packName = packs.back().substr(packs.back().rfind('/'));
    const std::string idxName = packName.substr(0, packName.size() - 5) + ".idx";
    const std::string notFound = d.label == "S3" ? "<Error><Code>NoSuchKey</Code></Error>"
                                                 : "<Error><Code>BlobNotFound</Code></Error>";
    proxy.addRule("GET", idxName, FaultAction::reply(404, notFound, "application/xml"), -1);
    writeFile(src / "deep" / "c.txt", "the third run's\n");
    const CliRun third = cli({"backup", "start", name});
    EXPECT_EQ(third.exitCode, 0) << third.out << third.err;
    EXPECT_GT(proxy.count("GET", idxName), 0u);
    proxy.clearRules();
    made.push_back(filesBelow(src));

    EXPECT_EQ(packKeys(*store), (std::vector<std::string>{packs[0], packs[1], packKeys(*store).back()}))
        << third.out;
    const std::vector<Json> listed = points(name);
    ASSERT_EQ(listed.size(), 3u) << third.out;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      SCOPED_TRACE("point " + std::to_string(i));
      EXPECT_EQ(restored(name, src, version(listed[i])).first, digests(made[i]));
    }
  }
}

}  // namespace
}  // namespace corvane::clitest
