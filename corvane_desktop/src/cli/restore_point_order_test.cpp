// Which restore point is the newest, through the real executable, when runs
// were made under a shifted clock and in other time zones: runs either side
// of the hour summer time gives back in Berlin, runs under UTC and Los
// Angeles time, and one made with the clock ten years ahead. The listing,
// the default restore and `--version` must follow the true order of the
// runs and read the same in every zone.
#include <chrono>

#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

constexpr const char* kFaketime = "/usr/bin/faketime";

std::int64_t epochSecondsOf(int hour, int minute) {
  // 2026-10-25T00:00:00Z, the night summer time ends in Europe.
  constexpr std::int64_t kMidnight = 1792886400;
  return kMidnight + hour * 3600 + minute * 60;
}

class RestorePointOrderCliTest : public CliTest {
 protected:
  // The command run as if the clock said `atEpochSeconds` (UTC), in `zone`.
  CliRun at(std::int64_t atEpochSeconds, const std::string& zone, const std::vector<std::string>& args) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t offset = atEpochSeconds - now;
    std::vector<std::string> wrapped{"-f", (offset >= 0 ? "+" : "") + std::to_string(offset) + "s",
                                     executable().string()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return runProgram(kFaketime, wrapped, scratch(), "", {{"TZ", zone}});
  }

  void backupAt(std::int64_t atEpochSeconds, const std::string& zone, const std::string& content) {
    writeFile(source_ / "a.txt", content);
    const CliRun run = at(atEpochSeconds, zone, {"backup", "run", "S1"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  }

  void SetUp() override {
    CliTest::SetUp();
    if (!fs::exists(kFaketime)) GTEST_SKIP() << "faketime is not installed";
    source_ = folder("src");
    writeFile(source_ / "a.txt", "v0");
    const CliRun run =
        cli({"sets", "create", "file", "S1", "--source", source_.string(), "--dest", "local", "--local-path",
             folder("store").string()});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  }

  fs::path source_;
};

TEST_F(RestorePointOrderCliTest, NewestIsTheNewestInTimeWhateverTheZoneOrClockSaid) {
  const std::int64_t tenYears = 10LL * 365 * 24 * 3600;
  backupAt(epochSecondsOf(0, 40), "Europe/Berlin", "v1");         // 02:40 summer time
  backupAt(epochSecondsOf(1, 20), "Europe/Berlin", "v2");         // 02:20 winter time, later
  backupAt(epochSecondsOf(1, 25), "UTC", "v3");
  backupAt(epochSecondsOf(1, 30), "America/Los_Angeles", "v4");   // 18:30 the evening before
  backupAt(epochSecondsOf(1, 35) + tenYears, "UTC", "future");    // a clock ten years ahead
  backupAt(epochSecondsOf(1, 40), "Europe/Berlin", "v6");
  const std::int64_t later = epochSecondsOf(2, 0);

  // The same versions, in the same order, in every zone; the point of the
  // clock that ran ahead last, marked.
  std::vector<std::int64_t> versions;
  for (const char* zone : {"UTC", "America/New_York", "Europe/Berlin"}) {
    const CliRun run = at(later, zone, {"restore", "list", "S1", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const Json listed = parseJson(run.out)["manifests"];
    ASSERT_EQ(listed.size(), 6U) << run.out;
    std::vector<std::int64_t> seen;
    for (const Json& m : listed) seen.push_back(m["version_ts"].get<std::int64_t>());
    for (std::size_t i = 0; i + 2 < seen.size(); ++i) EXPECT_GT(seen[i], seen[i + 1]) << zone;
    EXPECT_GT(seen.back(), seen.front()) << "the future point goes last";
    for (std::size_t i = 0; i + 1 < listed.size(); ++i) EXPECT_FALSE(listed[i]["clock_ahead"].get<bool>()) << i;
    EXPECT_TRUE(listed.back()["clock_ahead"].get<bool>());
    if (versions.empty()) versions = seen;
    EXPECT_EQ(seen, versions) << zone;
  }
  const CliRun table = at(later, "Europe/Berlin", {"restore", "list", "S1"});
  EXPECT_NE(table.out.find("1 restore point(s) dated in the future"), std::string::npos) << table.out;

  // The default restore takes the newest run (v6), in any zone.
  const fs::path newest = scratch() / "newest";
  CliRun run = at(later, "Asia/Tokyo", {"restore", "run", "S1", "--output", newest.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(readFile(newest / "src" / "a.txt"), "v6");
  EXPECT_NE(run.out.find("(ts=" + std::to_string(versions[0]) + ")"), std::string::npos) << run.out;

  // A version copied from a listing in one zone restores that point in
  // another: the Berlin winter-time run (v2), fourth newest.
  const fs::path chosen = scratch() / "chosen";
  run = at(later, "America/New_York",
           {"restore", "run", "S1", "--output", chosen.string(), "--version", std::to_string(versions[3])});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(readFile(chosen / "src" / "a.txt"), "v2");
}

}  // namespace
}  // namespace corvane::clitest
