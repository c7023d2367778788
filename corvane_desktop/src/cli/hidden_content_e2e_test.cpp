// Content only older restore points need, hidden by one changed byte of its
// chunk id in its pack's index, through the real executable on a plain and
// an encrypted set: no manifest names the changed id and no index lists the
// real one, so the pack looks like garbage to the chunk collection once it
// is past the grace period (the clock moved two days on with faketime). The
// collection proves the pack by its own bytes instead: the index is rebuilt
// from it and said so in one line, the pack stays byte-identical, no damage
// is recorded, and every restore point restores byte-identical.
// Skipped where faketime is missing.
#include "cli/keystore_encryption_test_fixture.h"
#include "cli/store_check_test_fixture.h"
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

constexpr const char* kHiddenContentFaketime = "/usr/bin/faketime";

class HiddenContentE2eTest : public CliTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (!fs::exists(kHiddenContentFaketime)) GTEST_SKIP() << "faketime is not installed";
  }
  // The command run with the clock `days` ahead.
  CliRun cliDaysAhead(int days, const std::vector<std::string>& args) {
    std::vector<std::string> wrapped{"-f", "+" + std::to_string(days * 24 * 3600) + "s", executable().string()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return runProgram(kHiddenContentFaketime, wrapped, scratch());
  }
  std::vector<std::string> damageRecords(const fs::path& store) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(store)) {
      if (e.path().filename().string().find(".damaged-") != std::string::npos) found.push_back(e.path().string());
    }
    return found;
  }
};

TEST_P(HiddenContentE2eTest, APackOnlyOlderPointsNeedIsKeptAndItsDamagedIndexRebuiltByTheCollection) {
  if (GetParam()) setUpKeystoreEncryption(db(), "correct horse");
  const fs::path src = folder("Source");
  const fs::path store = folder("store");
  const std::string older = incompressible(50000);
  const std::string newer = "content of the newer point\n";
  writeFile(src / "older.txt", older);
  CliRun run = cli({"sets", "create", "file", "Docs", "--source", src.string(), "--local-path", store.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  run = cli({"backup", "start", "Docs"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // The first point's only content sits alone in its pack.
  const fs::path pack = onlyFileEndingWith(store, ".pack");
  const fs::path idx = onlyFileEndingWith(store, ".idx");
  const std::string packBytes = readFile(pack);
  const std::string idxBytes = readFile(idx);
  ASSERT_EQ(idxBytes.size(), 16u + 48);
  fs::remove(src / "older.txt");
  writeFile(src / "newer.txt", newer);
  run = cli({"backup", "start", "Docs"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  std::string damaged = idxBytes;
  damaged[16 + 5] ^= 0x10;
  writeFile(idx, damaged);

  // Two days on, the first pack is past the grace period.
  run = cliDaysAhead(2, {"backup", "start", "Docs"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("was damaged: it did not list content that restore points need. It was rebuilt from "
                         "its pack (1 chunk), and the pack was kept."),
            std::string::npos)
      << run.out;
  ASSERT_TRUE(fs::exists(pack)) << run.out;
  EXPECT_EQ(readFile(pack), packBytes);
  EXPECT_EQ(readFile(idx), idxBytes);
  run = cliDaysAhead(2, {"backup", "start", "Docs"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("was damaged"), std::string::npos) << run.out;

  // The same damage again, met by a run that answers in JSON: the clean-up's
  // words are in its destination's "cleanup_warnings".
  writeFile(idx, damaged);
  run = cliDaysAhead(2, {"backup", "start", "Docs", "--json"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  {
    const Json summary = parseJson(run.out);
    const Json& warnings = summary["destinations"][0]["cleanup_warnings"];
    ASSERT_EQ(warnings.size(), 1u) << run.out;
    EXPECT_NE(warnings[0].get<std::string>().find("was damaged: it did not list content that restore points need"),
              std::string::npos)
        << run.out;
  }
  EXPECT_EQ(readFile(idx), idxBytes);

  // Every point restores byte-identical: the first with the older file, the
  // later ones with the newer one only; no damage was recorded.
  run = cli({"restore", "list", "Docs", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const Json points = parseJson(run.out)["manifests"];
  ASSERT_EQ(points.size(), 5u) << run.out;
  std::int64_t oldest = points[0]["version_ts"].get<std::int64_t>();
  for (const Json& point : points) oldest = std::min(oldest, point["version_ts"].get<std::int64_t>());
  for (const Json& point : points) {
    const std::int64_t version = point["version_ts"].get<std::int64_t>();
    SCOPED_TRACE(version);
    const fs::path out = scratch() / ("restored-" + std::to_string(version));
    run = cli({"restore", "run", "Docs", "--output", out.string(), "--version", std::to_string(version)});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    if (version == oldest) {
      EXPECT_EQ(readFile(out / "Source" / "older.txt"), older);
      EXPECT_FALSE(fs::exists(out / "Source" / "newer.txt"));
    } else {
      EXPECT_EQ(readFile(out / "Source" / "newer.txt"), newer);
      EXPECT_FALSE(fs::exists(out / "Source" / "older.txt"));
    }
  }
  EXPECT_TRUE(damageRecords(store).empty());
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, HiddenContentE2eTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
}  // namespace corvane::clitest
