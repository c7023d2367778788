// Every answer of the store is bound to the request it answers, through the
// real executable on the S3 peer and Azurite behind the test kit's
// fault-injecting server, which answers a request with the genuine reply
// it sent to another one (what a cache keyed on the path alone or a
// replaying proxy sends):
//  - a set's packs listing answered with another set's listing (same
//    bucket or container) is a failed listing naming the server: the backup
//    neither deduplicates against the other set's packs nor collects them;
//  - a manifest read answered with another point's manifest of the set is
//    refused as not the point asked for, by the restore and by the
//    collection; a byte changed in the restore's own second read of a plain
//    manifest is refused too;
//  - a pack or index PUT answered with an earlier PUT's answer is not taken
//    for stored: sent again it is stored, always answered so the run fails.
// After each case, with the network clean, every point restores exactly what
// its run read.
#include <algorithm>
#include <set>

#include "cli/cloud_peer_test_fixture.h"
#include "testkit/cli_test_fixture.h"
#include "testkit/fault_http_test_fixture.h"

namespace corvane::clitest {
namespace {

using corvane::testkit::FaultAction;
using corvane::testkit::FaultHttpServer;
using corvane::testkit::SeenRequest;

constexpr const char* kComplete = "✓ Backup complete";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The last request of `proxy` that `match` picks and that was answered
// with a success whose body was kept.
std::optional<SeenRequest> lastAnswered(const FaultHttpServer& proxy,
                                        const std::function<bool(const SeenRequest&)>& match) {
  const std::vector<SeenRequest> seen = proxy.requests();
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    if (match(*it) && it->replyStatus >= 200 && it->replyStatus < 300 && it->replyKept) return *it;
  }
  return std::nullopt;
}

class SwappedAnswersTest : public CloudSetTest {
 protected:
  // Backs the set up and returns what its source held.
  FileMap backUp(const std::string& name, const fs::path& src) {
    const CliRun run = cli({"backup", "start", name});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, kComplete)) << run.out;
    return filesBelow(src);
  }

  // The set's stored objects whose keys hold `part`.
  static std::vector<std::string> keysOf(const Cloud& cloud, const std::string& setId, const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& key : cloud.keys()) {
      if (contains(key, "/sets/" + setId + "/") && contains(key, part)) out.push_back(key);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Moves every pack of the set (its index and markers with it) three days
  // back: past the collection's grace period, so that a collection that
  // takes them for garbage deletes them.
  static void agePacks(const Cloud& cloud, const std::string& setId) {
    for (const std::string& key : keysOf(cloud, setId, "/packs/")) {
      const std::size_t slash = key.rfind('/');
      const std::size_t dot = key.find('.', slash);
      const std::string number = key.substr(slash + 1, dot - slash - 1);
      const std::string older = key.substr(0, slash + 1) +
                                std::to_string(std::stoll(number) - 3LL * 24 * 3600 * 1000) + key.substr(dot);
      const std::optional<Bytes> bytes = cloud.get(key);
      ASSERT_TRUE(bytes.has_value()) << key;
      ASSERT_TRUE(cloud.put(older, *bytes)) << older;
      ASSERT_TRUE(cloud.remove(key)) << key;
    }
  }
};

// Set X's packs listing is answered with set Y's (same bucket or
// container, both genuine): X's backup fails naming the server, X neither
// deduplicates a file against Y's packs nor has Y's packs collected as its
// garbage, and every point of both sets restores.
TEST_F(SwappedAnswersTest, AnotherSetsListingIsAFailedListingAndNothingOfThatSetIsUsedOrDeleted) {
  for (const Cloud& cloud : {s3Cloud("swapped"), azureCloud("swapped")}) {
    SCOPED_TRACE(cloud.label);
    FaultHttpServer proxy("127.0.0.1", cloud.upstreamPort);
    const std::string shared = randomBytes(7000, 3);
    const fs::path srcY = folder("y-" + cloud.label);
    writeFile(srcY / "shared.bin", shared);
    writeFile(srcY / "y1.bin", randomBytes(5000, 4));
    const std::string y = createSet("Y " + cloud.label, srcY, cloud.options(proxy.url()));
    std::vector<FileMap> pointsY{backUp("Y " + cloud.label, srcY)};
    writeFile(srcY / "y2.bin", randomBytes(5000, 5));
    pointsY.push_back(backUp("Y " + cloud.label, srcY));
    agePacks(cloud, y);
    const std::vector<std::string> packsY = keysOf(cloud, y, ".pack");
    ASSERT_EQ(packsY.size(), 2u);

    const fs::path srcX = folder("x-" + cloud.label);
    writeFile(srcX / "x.txt", "set X's own file\n");
    const std::string x = createSet("X " + cloud.label, srcX, cloud.options(proxy.url()));
    std::vector<FileMap> pointsX{backUp("X " + cloud.label, srcX)};

    // Y's packs listing as the server gave it, after the packs moved.
    const CliRun again = cli({"backup", "start", "Y " + cloud.label});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    pointsY.push_back(filesBelow(srcY));
    auto listsPacksOf = [&cloud](const std::string& setId) {
      return [&cloud, setId](const SeenRequest& r) {
        return r.method == "GET" && contains(r.target, cloud.listQuery) && contains(r.target, setId) &&
               contains(r.target, "packs");
      };
    };
    const std::optional<SeenRequest> listingY = lastAnswered(proxy, listsPacksOf(y));
    ASSERT_TRUE(listingY.has_value());
    proxy.addHandler([listsX = listsPacksOf(x), listingY](const SeenRequest& r) -> std::optional<FaultAction> {
      if (!listsX(r)) return std::nullopt;
      return FaultAction::replay(*listingY);
    });

    writeFile(srcX / "shared.bin", shared);
    const CliRun run = cli({"backup", "start", "X " + cloud.label});
    EXPECT_NE(run.exitCode, 0) << run.out << run.err;
    EXPECT_FALSE(contains(run.out, kComplete)) << run.out;
    EXPECT_TRUE(contains(run.out + run.err, "is not the listing asked for")) << run.out << run.err;
    EXPECT_EQ(keysOf(cloud, y, ".pack"), packsY) << "nothing of Y was deleted";

    proxy.clearRules();
    expectEveryPointRestores("Y " + cloud.label, pointsY, srcY);
    expectEveryPointRestores("X " + cloud.label, pointsX, srcX);
  }
}

// A read of an older point's manifest is answered with the newer point's
// (genuine, of the same set): `restore run --version <older>` refuses it as
// not the point asked for, the collection after a backup reads it as
// unreadable and deletes nothing, and every point restores once the
// answers are the right ones again.
TEST_F(SwappedAnswersTest, AnotherPointsManifestIsRefusedByTheRestoreAndTheCollection) {
  for (const Cloud& cloud : {s3Cloud("swapped"), azureCloud("swapped")}) {
    SCOPED_TRACE(cloud.label);
    FaultHttpServer proxy("127.0.0.1", cloud.upstreamPort);
    const std::string name = "Points " + cloud.label;
    const fs::path src = folder("points-" + cloud.label);
    writeFile(src / "a.txt", "the first point\n");
    writeFile(src / "one.bin", randomBytes(6000, 1));
    const std::string setId = createSet(name, src, cloud.options(proxy.url()));
    std::vector<FileMap> points{backUp(name, src)};
    // Nothing of the first point is in the second: its pack is needed by
    // the first point alone.
    writeFile(src / "a.txt", "the second point, which the first must never pass for\n");
    fs::remove(src / "one.bin");
    writeFile(src / "two.bin", randomBytes(6000, 2));
    points.push_back(backUp(name, src));
    agePacks(cloud, setId);
    const std::vector<std::string> listed = versions(name);
    ASSERT_EQ(listed.size(), 2u);

    // The newer point's manifest as the server gives it.
    const fs::path newer = scratch() / ("newer-" + cloud.label);
    CliRun run = cli({"restore", "run", name, "--output", newer.string(), "--version", listed[1]});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    auto readsManifest = [](const std::string& method, const std::string& version) {
      return [method, version](const SeenRequest& r) {
        return r.method == method && contains(r.target, "manifests") && contains(r.target, "/" + version + ".json") &&
               r.header("range").empty();
      };
    };
    // Its bytes, and its version as the backup that stored it asked for it.
    const std::optional<SeenRequest> newerManifest = lastAnswered(proxy, readsManifest("GET", listed[1]));
    const std::optional<SeenRequest> newerHead = lastAnswered(proxy, readsManifest("HEAD", listed[1]));
    ASSERT_TRUE(newerManifest.has_value());
    ASSERT_TRUE(newerHead.has_value());
    proxy.addHandler([older = listed[0], newerManifest, newerHead](const SeenRequest& r) -> std::optional<FaultAction> {
      if (!contains(r.target, "/" + older + ".json")) return std::nullopt;
      if (r.method == "GET") return FaultAction::replay(*newerManifest);
      if (r.method == "HEAD") return FaultAction::replay(*newerHead);
      return std::nullopt;
    });

    const fs::path older = scratch() / ("older-" + cloud.label);
    run = cli({"restore", "run", name, "--output", older.string(), "--version", listed[0]});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out + run.err, "was answered with another point's manifest")) << run.out << run.err;
    EXPECT_FALSE(contains(run.out, "✓ Restore complete")) << run.out;
    EXPECT_FALSE(fs::exists(older / src.filename()));

    // The collection after a backup: the older point's pack is needed by
    // no other point, and goes if the newer manifest passes for the older.
    const std::vector<std::string> packs = keysOf(cloud, setId, ".pack");
    writeFile(src / "three.bin", randomBytes(4000, 9));
    run = cli({"backup", "start", name});
    points.push_back(filesBelow(src));
    for (const std::string& pack : packs) {
      const std::vector<std::string> now = keysOf(cloud, setId, ".pack");
      EXPECT_TRUE(std::count(now.begin(), now.end(), pack)) << pack << " was deleted: " << run.out;
    }

    proxy.clearRules();
    expectEveryPointRestores(name, points, src);
  }
}

// The restore's own second read of a plain manifest comes back with one
// byte changed in a file's name ("a.txt" read as "a.uxt"): the restore
// refuses instead of restoring a file under another name.
TEST_F(SwappedAnswersTest, AManifestThatReadsDifferentlyTwiceInOneRestoreIsRefused) {
  for (const Cloud& cloud : {s3Cloud("flipped"), azureCloud("flipped")}) {
    SCOPED_TRACE(cloud.label);
    FaultHttpServer proxy("127.0.0.1", cloud.upstreamPort);
    const std::string name = "Flipped " + cloud.label;
    const fs::path src = folder("flipped-" + cloud.label);
    writeFile(src / "a.txt", "a file whose name must come back as it was\n");
    const std::string setId = createSet(name, src, cloud.options(proxy.url()));
    const std::vector<FileMap> points{backUp(name, src)};
    const std::vector<std::string> manifests = keysOf(cloud, setId, "/manifests/");
    ASSERT_EQ(manifests.size(), 1u);
    const std::optional<Bytes> stored = cloud.get(manifests[0]);
    ASSERT_TRUE(stored.has_value());
    const std::string text(stored->begin(), stored->end());
    const std::size_t relative = text.find("\"relative_path\":\"");
    ASSERT_NE(relative, std::string::npos);
    const std::size_t name_at = text.find("a.txt", relative);
    ASSERT_NE(name_at, std::string::npos);
    const std::string manifestName = manifests[0].substr(manifests[0].rfind('/'));

    // Whole reads of the manifest: the listing's first, the restore's second.
    auto wholeReads = std::make_shared<int>(0);
    proxy.addHandler([wholeReads, manifestName, at = static_cast<long long>(name_at + 2)](
                         const SeenRequest& r) -> std::optional<FaultAction> {
      if (r.method != "GET" || !contains(r.target, manifestName) || !r.header("range").empty()) return std::nullopt;
      if (++*wholeReads != 2) return std::nullopt;
      return FaultAction::forward().flipByte(at);
    });
    const fs::path out = scratch() / ("out-" + cloud.label);
    const CliRun run = cli({"restore", "run", name, "--output", out.string()});
    EXPECT_EQ(*wholeReads, 2) << run.out << run.err;
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out + run.err, "read differently twice")) << run.out << run.err;
    EXPECT_FALSE(fs::exists(out / src.filename() / "a.uxt"));
    EXPECT_FALSE(contains(run.out, "✓ Restore complete")) << run.out;

    proxy.clearRules();
    expectEveryPointRestores(name, points, src);
  }
}

// The PUT of a run's new pack, then of its index, is answered with the
// answer an earlier PUT got (a success for other bytes) and never stored:
// answered so once, the run sends it again and stores it; answered so every
// time, the run fails without a point and never says ✓.
TEST_F(SwappedAnswersTest, AWriteAnsweredWithAnEarlierAnswerIsNotTakenForStored) {
  struct Case {
    std::string object;  // ".pack" or ".idx"
    int times;           // answers replayed; -1: every one
  };
  const std::vector<Case> cases{{".pack", 1}, {".pack", -1}, {".idx", 1}, {".idx", -1}};
  for (const Cloud& cloud : {s3Cloud("replayed"), azureCloud("replayed")}) {
    SCOPED_TRACE(cloud.label);
    FaultHttpServer proxy("127.0.0.1", cloud.upstreamPort);
    const std::string name = "Replayed " + cloud.label;
    const fs::path src = folder("replayed-" + cloud.label);
    writeFile(src / "first.bin", randomBytes(6000, 21));
    createSet(name, src, cloud.options(proxy.url()));
    std::vector<FileMap> points{backUp(name, src)};
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.object + (c.times < 0 ? " always" : " once"));
      auto putsOf = [object = c.object](const SeenRequest& r) {
        return r.method == "PUT" && contains(r.target, "/packs/") && r.target.ends_with(object);
      };
      // The answer the last run's PUT of such an object got.
      const std::optional<SeenRequest> earlier = lastAnswered(proxy, putsOf);
      ASSERT_TRUE(earlier.has_value());
      proxy.addRule("PUT", c.object, FaultAction::replay(*earlier), c.times);
      ++n;
      writeFile(src / ("run" + std::to_string(n) + ".bin"), randomBytes(5000 + n, 30 + n));
      const CliRun run = cli({"backup", "start", name});
      proxy.clearRules();
      if (c.times < 0) {
        EXPECT_NE(run.exitCode, 0) << run.out << run.err;
        EXPECT_FALSE(contains(run.out, kComplete)) << run.out;
        EXPECT_TRUE(contains(run.out + run.err, "is not proven this write's")) << run.out << run.err;
      } else {
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, kComplete)) << run.out;
        points.push_back(filesBelow(src));
      }
    }
    expectEveryPointRestores(name, points, src);
  }
}

}  // namespace
}  // namespace corvane::clitest
