// A listing of restore points is whole or it has failed, through the real
// executable on the S3 peer and Azurite behind the test kit's
// fault-injecting server:
//  - a listing page cut short (a document without its end, sent with a
//    length header that matches) is a failed listing naming the server: the
//    backup that meets it fails and deletes nothing, `restore run` without
//    --version refuses instead of restoring an older point as the newest;
//  - a listing that ends but lacks a point this machine stored there makes
//    the clean-up after a backup delete nothing (the packs only that point
//    needs look like garbage), and `restore run` without --version refuses,
//    naming the missing point, when it is newer than every point listed.
// Afterwards, with the network clean, every point restores byte-identical.
#include "cli/cloud_peer_test_fixture.h"
#include "testkit/cli_test_fixture.h"
#include "testkit/fault_http_test_fixture.h"

namespace corvane::clitest {
namespace {

using namespace corvane::testpeers;
using corvane::testkit::FaultAction;
using corvane::testkit::FaultHttpServer;
using corvane::testkit::SeenRequest;

bool listsManifests(const Cloud& cloud, const SeenRequest& request) {
  return request.method == "GET" && request.target.find(cloud.listQuery) != std::string::npos &&
         request.target.find("manifests") != std::string::npos;
}

// The listing document cut just before its second entry: it parses, names
// the first point only, and has no end.
std::string cutBeforeSecondEntry(const std::string& body, const std::string& entry) {
  const std::string open = "<" + entry + ">";
  const std::size_t first = body.find(open);
  const std::size_t second = first == std::string::npos ? first : body.find(open, first + 1);
  return second == std::string::npos ? body : body.substr(0, second);
}

// The listing document without the entry that names `name`: whole, and one
// point short.
std::string withoutEntryNaming(const std::string& body, const std::string& entry, const std::string& name) {
  const std::string open = "<" + entry + ">";
  const std::string close = "</" + entry + ">";
  for (std::size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
    const std::size_t end = body.find(close, at);
    if (end == std::string::npos) break;
    if (body.substr(at, end - at).find(name) != std::string::npos) {
      return body.substr(0, at) + body.substr(end + close.size());
    }
  }
  return body;
}

class WholeListingTest : public CloudSetTest {
 protected:
  // Three points of `name` on `cloud` through `proxy`, each with content of
  // its own, the second's pack and index moved three days back: content only
  // the second point needs, which looks like garbage to a clean-up that does
  // not see its manifest.
  struct ThreePoints {
    fs::path src;
    std::vector<FileMap> points;
    std::string secondManifest;  // "<n>.json"
  };
  ThreePoints threePoints(const Cloud& cloud, FaultHttpServer& proxy, const std::string& name) {
    ThreePoints out;
    out.src = folder("src-" + name);
    writeFile(out.src / "a.txt", "the first point\n");
    writeFile(out.src / "one.bin", randomBytes(6000, 1));
    createSet(name, out.src, cloud.options(proxy.url()));
    for (int run = 0; run < 3; ++run) {
      // Each point's own content; the second's is gone by the third.
      if (run == 2) fs::remove(out.src / "run1.bin");
      if (run > 0) writeFile(out.src / ("run" + std::to_string(run) + ".bin"), randomBytes(5000 + run, run + 7));
      const CliRun backup = cli({"backup", "start", name});
      EXPECT_EQ(backup.exitCode, 0) << backup.out << backup.err;
      out.points.push_back(filesBelow(out.src));
      if (run != 1) continue;
      std::vector<std::string> packs;
      for (const std::string& key : cloud.keys()) {
        if (key.ends_with(".pack")) packs.push_back(key);
      }
      std::sort(packs.begin(), packs.end());
      EXPECT_EQ(packs.size(), 2u);
      if (packs.size() != 2) continue;
      const std::string stem = packs.back().substr(0, packs.back().size() - 5);
      const std::string number = stem.substr(stem.rfind('/') + 1);
      const std::string older = stem.substr(0, stem.rfind('/') + 1) +
                                std::to_string(std::stoll(number) - 3LL * 24 * 3600 * 1000);
      for (const char* ext : {".pack", ".idx"}) {
        const std::optional<Bytes> bytes = cloud.get(stem + ext);
        EXPECT_TRUE(bytes.has_value());
        EXPECT_TRUE(bytes && cloud.put(older + ext, *bytes));
        EXPECT_TRUE(cloud.remove(stem + ext));
      }
    }
    // The second run's manifest: the middle one by run number.
    std::vector<std::string> manifests;
    for (const std::string& key : cloud.keys()) {
      if (key.find("/manifests/") != std::string::npos) manifests.push_back(key.substr(key.rfind('/') + 1));
    }
    std::sort(manifests.begin(), manifests.end());
    EXPECT_EQ(manifests.size(), 3u);
    if (manifests.size() == 3) out.secondManifest = manifests[1];
    return out;
  }

  static std::size_t packsOf(const Cloud& cloud) {
    std::size_t n = 0;
    for (const std::string& key : cloud.keys()) n += key.ends_with(".pack") ? 1 : 0;
    return n;
  }
};

// Every listing of the set's restore points comes back cut before its
// second entry: the backup fails naming the server and deletes nothing,
// `restore run` without --version refuses, and once the listing is whole
// every point restores.
TEST_F(WholeListingTest, AListingCutShortIsAFailedListingForTheBackupAndTheRestore) {
  for (const Cloud& cloud : {s3Cloud("whole"), azureCloud("whole")}) {
    SCOPED_TRACE(cloud.label);
    FaultHttpServer proxy("127.0.0.1", cloud.upstreamPort);
    const std::string name = "Cut " + cloud.label;
    ThreePoints set = threePoints(cloud, proxy, name);
    ASSERT_EQ(packsOf(cloud), 3u);
    proxy.addHandler([&cloud](const SeenRequest& request) -> std::optional<FaultAction> {
      if (!listsManifests(cloud, request)) return std::nullopt;
      const std::string entry = cloud.entry;
      return FaultAction::forward().rewriteBody(
          [entry](const std::string& body) { return cutBeforeSecondEntry(body, entry); });
    });

    writeFile(set.src / "late.txt", "a run that meets the cut listing\n");
    CliRun run = cli({"backup", "start", name});
    EXPECT_NE(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("✓ Backup complete"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("sent a listing page that does not end"), std::string::npos) << run.out;
    EXPECT_EQ(packsOf(cloud), 3u) << "nothing was deleted";

    const fs::path out = scratch() / ("newest-" + cloud.label);
    run = cli({"restore", "run", name, "--output", out.string()});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find("sent a listing page that does not end"), std::string::npos)
        << run.out << run.err;
    EXPECT_EQ(run.out.find("✓ Restore complete"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(out / set.src.filename()));

    proxy.clearRules();
    fs::remove(set.src / "late.txt");
    fs::remove_all(set.src);
    expectEveryPointRestores(name, set.points, set.src);
  }
}

// Every listing of the set's restore points ends but lacks the second
// point, three days old by its pack: the backup's clean-up deletes nothing
// (its pack stays), `restore run` without --version still restores the
// newest point (the missing one is older), and once the listing is whole
// every point restores. With the newest point missing instead, `restore
// run` without --version refuses, naming it.
TEST_F(WholeListingTest, AListingLackingARecordedPointDeletesNothingAndNeverHidesTheNewest) {
  for (const Cloud& cloud : {s3Cloud("whole"), azureCloud("whole")}) {
    SCOPED_TRACE(cloud.label);
    FaultHttpServer proxy("127.0.0.1", cloud.upstreamPort);
    const std::string name = "Short " + cloud.label;
    ThreePoints set = threePoints(cloud, proxy, name);
    ASSERT_EQ(packsOf(cloud), 3u);
    std::string hidden = set.secondManifest;
    proxy.addHandler([&cloud, &hidden](const SeenRequest& request) -> std::optional<FaultAction> {
      if (!listsManifests(cloud, request)) return std::nullopt;
      const std::string entry = cloud.entry;
      const std::string name = hidden;
      return FaultAction::forward().rewriteBody(
          [entry, name](const std::string& body) { return withoutEntryNaming(body, entry, name); });
    });

    writeFile(set.src / "fourth.bin", randomBytes(4000, 11));
    CliRun run = cli({"backup", "start", name});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(packsOf(cloud), 4u) << "the second point's pack stays: " << run.out;
    set.points.push_back(filesBelow(set.src));

    // The missing point is older than the newest listed: that one is restored.
    const fs::path newest = scratch() / ("newest-" + cloud.label);
    run = cli({"restore", "run", name, "--output", newest.string()});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(filesBelow(newest / set.src.filename()), set.points.back());

    // The newest missing: no older point is presented as the newest.
    std::vector<std::string> manifests;
    for (const std::string& key : cloud.keys()) {
      if (key.find("/manifests/") != std::string::npos) manifests.push_back(key.substr(key.rfind('/') + 1));
    }
    ASSERT_EQ(manifests.size(), 4u);
    std::sort(manifests.begin(), manifests.end());
    hidden = manifests.back();
    const fs::path refused = scratch() / ("refused-" + cloud.label);
    run = cli({"restore", "run", name, "--output", refused.string()});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find("is the newest of \"" + name + "\""), std::string::npos) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find("missing: " + hidden), std::string::npos) << run.out << run.err;
    EXPECT_FALSE(fs::exists(refused / set.src.filename()));

    proxy.clearRules();
    fs::remove_all(set.src);
    expectEveryPointRestores(name, set.points, set.src);
  }
}

}  // namespace
}  // namespace corvane::clitest
