// Retention of a SQL Server set through the real executable, against srvsim:
// a log stored without the full it starts from restores nothing, so
// retention keeps the full (and differential) every kept log or
// differential needs, and prunes chains whole. Every point listed afterwards
// restores the database to what it held when that point was made (equal by
// `srvsim sql compare`).

#include <gtest/gtest.h>

#include "cli/sql_restore_cli_test_fixture.h"
#include "services/catalog/restore_point_order.h"

namespace corvane::sql_testing {
namespace {

using std::chrono::minutes;

class SqlRetentionE2e : public SqlRestoreCliTest {
 protected:
  // A copy of the database's data file as it is now.
  fs::path snapshotNow(const std::string& db, const std::string& name) {
    const fs::path out = root() / "runs" / (name + ".mdf");
    const clitest::CliRun r =
        clitest::runProgram(srvsimBinary(), {"sql", "snapshot", "--db", db, "--out", out.string()}, root() / "runs");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return out;
  }
  bool equalsSnapshot(const std::string& db, const fs::path& snapshot) {
    const clitest::CliRun r = clitest::runProgram(
        srvsimBinary(), {"sql", "compare", "--db", db, "--snapshot", snapshot.string()}, root() / "runs");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out.find(R"({"equal":true})") != std::string::npos;
  }
  // One `backup start` of the set as a `type` run at the simulated moment
  // `at`; the key of the point it stored and what it printed.
  std::pair<std::string, std::string> backUpCli(Json meta, const std::string& type, SystemTime at) {
    meta["sql_backup_type"] = type;
    db_->saveBackupSet(set(meta));
    clockAt(at);
    const clitest::CliRun run = cli({"backup", "start", kSetName});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\u2713"), std::string::npos) << run.out;
    const std::size_t found = run.out.find("manifest: ");
    if (found == std::string::npos) {
      ADD_FAILURE() << "no manifest line: " << run.out << run.err;
      return {};
    }
    const std::size_t end = run.out.find_first_of(" \n", found + 10);
    return {run.out.substr(found + 10, end - found - 10), run.out};
  }
  // `restore run --version` of each of `listed` brings Sales back as it was
  // when that point was made.
  void expectEachRestores(const std::vector<std::int64_t>& listed, const std::map<std::int64_t, fs::path>& made) {
    for (std::int64_t v : listed) {
      SCOPED_TRACE("version " + std::to_string(v));
      ASSERT_TRUE(made.count(v));
      const clitest::CliRun run = cli({"restore", "run", kSetName, "--replace", "--version", std::to_string(v)});
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_TRUE(equalsSnapshot("Sales", made.at(v)));
    }
  }
  // The set's points as `restore list --json` gives them, oldest first.
  std::vector<std::int64_t> versions() {
    const clitest::CliRun run = cli({"restore", "list", kSetName, "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    std::vector<std::int64_t> out;
    const Json listing = Json::parse(run.out);
    for (const Json& m : listing["manifests"]) out.push_back(m["version_ts"].get<std::int64_t>());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// retain_versions 3, a log set: a full (the first run, which says why it is
// one), then four logs. Before, the fourth run pruned the full: the kept logs
// stayed listed and failed ("no stored full precedes this log"), every run
// said ✓, and the fifth, asked for a log, took a full without a word. Now
// all five points stay (the logs need the full and the logs between), the
// fifth is a log, and each of them restores the database as it was.
TEST_F(SqlRetentionE2e, RetentionKeepsTheFullAndLogsEveryKeptLogNeeds) {
  addDatabase("Sales", 40);
  Json meta = setOf({"Sales"}, "log");
  meta["retain_versions"] = 3;
  db_->saveBackupSet(set(meta));

  std::map<std::int64_t, fs::path> made;  // version -> the database then
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    writeAt("Sales", i * 4, 4, kT0 + minutes(10 * i + 1), 70 + i);
    clockAt(kT0 + minutes(10 * i + 5));
    const clitest::CliRun run = cli({"backup", "start", kSetName});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    if (i == 0) {
      EXPECT_NE(run.out.find("⚠ Sales: took a full backup instead of a log because Local PC"), std::string::npos)
          << run.out;
      EXPECT_NE(run.out.find(" holds no full backup of it yet"), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.out.find("instead of a log"), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("retention: pruned"), std::string::npos) << run.out;
    }
    const std::size_t at = run.out.find("manifest: ");
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string key = run.out.substr(at + 10, run.out.find('\n', at) - at - 10);
    made[*runNumberOfManifestKey(key)] = snapshotNow("Sales", "run-" + std::to_string(i));
  }

  const std::vector<std::int64_t> listed = versions();
  ASSERT_EQ(listed.size(), 5u);
  writeAt("Sales", 0, 40, kT0 + minutes(60), 99);  // the database moves on
  expectEachRestores(listed, made);
}

// Full P1, log P2, a roll-back to P1, log P3 (the first after the roll-back:
// it spans the fork, and is the only backup that tells the new line's full
// is P1), differential P4, log P5, retention 2. Before, P5's run pruned P3:
// P4, P5 and the default restore were then refused ("no stored full precedes
// this log") although P1 was stored and listed. Now the backups that record
// a kept point's line back to its full stay with it: P2 alone goes, and
// every listed point restores the database as it was when it was made.
TEST_F(SqlRetentionE2e, RetentionKeepsTheBackupThatTiesAKeptLineToItsFull) {
  addDatabase("Sales", 40);
  Json meta = setOf({"Sales"}, "full");
  meta["retain_versions"] = 2;
  std::map<std::int64_t, fs::path> made;  // version -> the database then
  auto keep = [&](const std::pair<std::string, std::string>& run, const std::string& name) {
    const std::optional<std::int64_t> v = runNumberOfManifestKey(run.first);
    ASSERT_TRUE(v) << run.first;
    made[*v] = snapshotNow("Sales", name);
  };
  const auto p1 = backUpCli(meta, "full", kT0 + minutes(5));
  keep(p1, "p1");
  writeAt("Sales", 2, 4, kT0 + minutes(6), 81);
  keep(backUpCli(meta, "log", kT0 + minutes(10)), "p2");
  const clitest::CliRun back = cli({"restore", "run", kSetName, "--replace", "--version",
                                    std::to_string(*runNumberOfManifestKey(p1.first))});
  ASSERT_EQ(back.exitCode, 0) << back.out << back.err;
  writeAt("Sales", 10, 4, kT0 + minutes(16), 82);
  keep(backUpCli(meta, "log", kT0 + minutes(20)), "p3");
  writeAt("Sales", 20, 4, kT0 + minutes(21), 83);
  const auto p4 = backUpCli(meta, "differential", kT0 + minutes(25));
  keep(p4, "p4");
  EXPECT_NE(p4.second.find("retention: pruned 1 old manifest(s)"), std::string::npos) << p4.second;
  writeAt("Sales", 30, 4, kT0 + minutes(26), 84);
  const auto p5 = backUpCli(meta, "log", kT0 + minutes(30));
  keep(p5, "p5");
  EXPECT_EQ(p5.second.find("retention: pruned"), std::string::npos) << "P3 ties P4 and P5 to P1: " << p5.second;

  const std::vector<std::int64_t> listed = versions();
  EXPECT_EQ(listed.size(), 4u) << "P1, P3, P4 and P5";
  writeAt("Sales", 0, 40, kT0 + minutes(40), 85);  // the database moves on
  expectEachRestores(listed, made);
  const clitest::CliRun newest = cli({"restore", "run", kSetName, "--replace"});
  EXPECT_EQ(newest.exitCode, 0) << newest.out << newest.err;
  EXPECT_TRUE(equalsSnapshot("Sales", made[*runNumberOfManifestKey(p5.first)]));
}

// A run made under a clock 40 minutes fast, then one at the true clock,
// retain_versions 1: the later run keeps its own point (before, the point of
// the fast clock was "the newest" by one hour's tolerance and the later run's
// point was pruned while its job said completed), and the default restore
// brings back the database as the later run found it.
TEST_F(SqlRetentionE2e, ARunUnderAFastClockNeverPrunesTheLaterRunsPoint) {
  if (!fs::exists("/usr/bin/faketime")) GTEST_SKIP() << "faketime is not installed";
  addDatabase("Sales", 40);
  Json meta = setOf({"Sales"}, "full");
  meta["retain_versions"] = 1;
  db_->saveBackupSet(set(meta));
  writeAt("Sales", 0, 4, kT0 + minutes(1), 31);
  clockAt(kT0 + minutes(5));
  const clitest::CliRun fast = clitest::runProgram(
      "/usr/bin/faketime", {"-f", "+40m", clitest::executable().string(), "backup", "start", kSetName}, root() / "runs");
  ASSERT_EQ(fast.exitCode, 0) << fast.out << fast.err;

  writeAt("Sales", 4, 4, kT0 + minutes(11), 32);
  clockAt(kT0 + minutes(15));
  const clitest::CliRun later = cli({"backup", "start", kSetName});
  ASSERT_EQ(later.exitCode, 0) << later.out << later.err;
  const fs::path atLater = snapshotNow("Sales", "later");

  const std::vector<std::int64_t> listed = versions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_LE(listed[0], epochMillis(std::chrono::system_clock::now())) << "the later run's point, not the fast one";
  writeAt("Sales", 0, 40, kT0 + minutes(30), 33);
  const clitest::CliRun run = cli({"restore", "run", kSetName, "--replace"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(equalsSnapshot("Sales", atLater));
}

}  // namespace
}  // namespace corvane::sql_testing
