// A set whose destinations name one place twice (a folder spelt with a
// trailing slash, "Local PC" and "Network PC" on one path, an S3 prefix
// written "/p/" and "p") is one destination: through the real executable,
// with retain_versions 2 and three runs, the place holds one point per run
// and the two newest stay, each restoring byte-identical to what the source
// held when it was made. Stored twice, each run left two points there, and
// retention, counting both, kept only the last run's.
#include "cli/retention_test_fixture.h"
#include "services/storage/s3_compatible_backend.h"

namespace corvane::clitest {
namespace {

using namespace corvane::testpeers;
using OnePlaceTwiceE2eTest = RetentionE2eTest;

TEST_F(OnePlaceTwiceE2eTest, ASetNamingOnePlaceTwiceStoresOnceThereAndKeepsItsNewestPoints) {
  struct Case {
    std::string label;
    // The set's two destinations, given its store folder (empty for S3) and
    // the S3 prefix.
    std::function<std::vector<DestinationConfig>(const fs::path& store, const std::string& prefix)> destinations;
  };
  auto s3 = [](const std::string& prefix) {
    return DestinationConfig(BackupDestination::s3Compatible, std::nullopt,
                             Json{{"endpoint", s3Peer().baseUrl()},
                                  {"bucket", kS3Bucket},
                                  {"access_key", kS3AccessKey},
                                  {"secret_key", kS3SecretKey},
                                  {"prefix", prefix}});
  };
  const std::vector<Case> cases = {
      {"one folder spelt twice",
       [](const fs::path& store, const std::string&) {
         return std::vector<DestinationConfig>{DestinationConfig(BackupDestination::localPc, store.string()),
                                               DestinationConfig(BackupDestination::localPc, store.string() + "/")};
       }},
      {"Local PC and Network PC on one path",
       [](const fs::path& store, const std::string&) {
         return std::vector<DestinationConfig>{DestinationConfig(BackupDestination::localPc, store.string()),
                                               DestinationConfig(BackupDestination::networkPc, store.string())};
       }},
      {"one S3 prefix spelt twice",
       [&](const fs::path&, const std::string& prefix) {
         return std::vector<DestinationConfig>{s3(prefix), s3("/" + prefix + "/")};
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "Docs " + std::to_string(++n);
    const fs::path src = makeSource("src-" + std::to_string(n));
    const fs::path store = folder("store-" + std::to_string(n));
    const std::string prefix = uniqueName("twice");
    createSet(name, src, {"--local-path", store.string()}, 2);
    const BackupSet created = db().getBackupSet(setIdOf(name)).value();
    db().saveBackupSet(created.copyWith({.destinations = c.destinations(store, prefix)}));

    std::vector<FileMap> made = backUpRuns(name, src, 3);
    if (::testing::Test::HasFailure()) return;

    // The place holds the newest two runs' points, once each.
    std::vector<std::string> manifests;
    if (c.label.find("S3") != std::string::npos) {
      S3CompatibleBackend bucket(s3Settings(), prefix);
      for (const std::string& key : bucket.list("users/")) {
        if (key.find("/manifests/") != std::string::npos) manifests.push_back(key);
      }
    } else {
      for (const auto& e : fs::recursive_directory_iterator(store)) {
        if (e.path().parent_path().filename() == "manifests") manifests.push_back(e.path().string());
      }
    }
    EXPECT_EQ(manifests.size(), 2u) << ::testing::PrintToString(manifests);

    std::vector<Json> listed = points(name);
    listed.erase(std::unique(listed.begin(), listed.end(),
                             [](const Json& a, const Json& b) { return a["version_ts"] == b["version_ts"]; }),
                 listed.end());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(restored(name, src, version(listed[0])).first, digests(made[1]));
    EXPECT_EQ(restored(name, src, version(listed[1])).first, digests(made[2]));
  }
}

}  // namespace
}  // namespace corvane::clitest
