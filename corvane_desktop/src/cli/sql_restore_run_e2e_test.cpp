// SQL Server end to end: the backup runner stores a full and two logs of two
// databases, the source moves on, and the real executable's `restore run`
// brings them back to the newest point WITH REPLACE and to a moment inside
// the first log with --pitr. Each database's pages then equal the stand-in's
// own snapshot of the source at that moment, and every .bak SQL Server read
// is byte for byte one the stand-in wrote at backup time. A point in time
// brings every database of the set there, also when the newest run failed
// for one of them.

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/sql_restore_cli_test_fixture.h"

namespace corvane::sql_testing {
namespace {

using std::chrono::minutes;

TEST_F(SqlRestoreCliTest, RestoreRunBringsBackTheNewestPointAndAMomentInsideALog) {
  addDatabase("Sales", 64);
  addDatabase("Hr", 32);
  backUp("full", kT0 + minutes(5));
  writeAt("Sales", 2, 6, kT0 + minutes(11), 21);
  writeAt("Hr", 4, 3, kT0 + minutes(11), 22);
  writeAt("Sales", 30, 6, kT0 + minutes(13), 23);
  writeAt("Hr", 20, 3, kT0 + minutes(13), 24);
  backUp("log", kT0 + minutes(15));
  writeAt("Sales", 50, 20, kT0 + minutes(21), 25);  // grows past the end
  writeAt("Hr", 9, 2, kT0 + minutes(21), 26);
  backUp("log", kT0 + minutes(25));
  const std::vector<std::string> written = bakDigests();
  ASSERT_EQ(written.size(), 6u);
  // The source changes after its last backup.
  writeAt("Sales", 0, 40, kT0 + minutes(40), 90);
  writeAt("Hr", 0, 32, kT0 + minutes(40), 91);

  const SystemTime newest = kT0 + minutes(25), inside = kT0 + minutes(12);
  std::map<std::string, std::string> atNewest, atInside;
  for (const std::string db : {"Sales", "Hr"}) {
    atNewest[db] = snapshotDigest(db, newest);
    atInside[db] = snapshotDigest(db, inside);
    ASSERT_NE(atNewest[db], digestOf(db));
    ASSERT_NE(atInside[db], atNewest[db]);
  }

  auto everyBakReadWasWritten = [&] {
    for (const std::string& d : baksRead()) {
      EXPECT_NE(std::find(written.begin(), written.end(), d), written.end()) << "a rebuilt .bak differs: " << d;
    }
  };
  // The newest point, over the changed databases.
  clitest::CliRun run = cli({"restore", "run", kSetName, "--output", (root() / "unused").string(), "--replace"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  for (const std::string db : {"Sales", "Hr"}) {
    EXPECT_EQ(digestOf(db), atNewest[db]) << db;
    EXPECT_EQ(stateOf(db), "ONLINE");
  }
  EXPECT_EQ(baksRead().size(), 6u);
  everyBakReadWasWritten();

  // A moment inside the first log, given in UTC: the chain ends there.
  run = cli({"restore", "run", kSetName, "--output", (root() / "unused").string(), "--replace", "--pitr",
             winsim::isoTime(inside)});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  for (const std::string db : {"Sales", "Hr"}) EXPECT_EQ(digestOf(db), atInside[db]) << db;
  EXPECT_EQ(baksRead().size(), 10u);
  everyBakReadWasWritten();
  EXPECT_TRUE(stagedFiles().empty());
}

// A set of two databases whose newest run failed for one (taken offline):
// that point holds Hr alone. Before, `restore run --pitr <t>` and the default
// restore took it, restored Hr only and said "✓ … 1 database(s)", while
// Sales's own backups covered t. Now a point in time brings each database of
// the set to t along its own backups, and the default restore of that point
// says what the point lacks instead of a ✓.
TEST_F(SqlRestoreCliTest, APointInTimeBringsEveryDatabaseOfTheSetThereWhenTheNewestRunFailedForOne) {
  addDatabase("Sales", 32);
  addDatabase("Hr", 16);
  backUp("full", kT0 + minutes(5));
  writeAt("Sales", 2, 4, kT0 + minutes(8), 31);
  writeAt("Hr", 1, 2, kT0 + minutes(8), 32);
  backUp("log", kT0 + minutes(10));
  writeAt("Sales", 10, 4, kT0 + minutes(12), 33);
  writeAt("Hr", 5, 2, kT0 + minutes(12), 34);
  backUp("log", kT0 + minutes(15));
  const SystemTime t = kT0 + minutes(13);
  auto setState = [&](const std::string& state) {
    const clitest::CliRun r = clitest::runProgram(srvsimBinary(), {"sql", "set", "--db", "Sales", "--state", state},
                                                  root() / "runs");
    ASSERT_EQ(r.exitCode, 0) << r.err;
  };
  setState("OFFLINE");
  writeAt("Hr", 8, 2, kT0 + minutes(17), 35);
  clockAt(kT0 + minutes(20));
  const clitest::CliRun failed = cli({"backup", "start", kSetName});
  EXPECT_NE(failed.out.find("✗ Sales: "), std::string::npos) << failed.out << failed.err;
  EXPECT_NE(failed.out.find("manifest: "), std::string::npos) << "the point holds Hr: " << failed.out;
  setState("ONLINE");
  const std::map<std::string, std::string> atT{{"Sales", snapshotDigest("Sales", t)}, {"Hr", snapshotDigest("Hr", t)}};
  const std::string hrAtRun = digestOf("Hr");
  writeAt("Sales", 0, 32, kT0 + minutes(30), 36);
  writeAt("Hr", 0, 16, kT0 + minutes(30), 37);

  clitest::CliRun run = cli({"restore", "run", kSetName, "--replace", "--pitr", winsim::isoTime(t)});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("✓ SQL restore complete in "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" — 2 database(s)"), std::string::npos) << run.out;
  for (const auto& [db, digest] : atT) {
    EXPECT_EQ(digestOf(db), digest) << db << " at " << winsim::isoTime(t);
    EXPECT_EQ(stateOf(db), "ONLINE") << db;
  }

  // The failed run's point itself: Hr as that run stored it, and the point
  // says it lacks Sales, whose live database stays as it is.
  const std::string salesLive = digestOf("Sales");
  run = cli({"restore", "run", kSetName, "--replace"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("✓"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("⚠ SQL restore complete in "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("this restore point lacks 1 item its backup could not store: Sales"), std::string::npos)
      << run.out;
  EXPECT_EQ(digestOf("Hr"), hrAtRun);
  EXPECT_EQ(digestOf("Sales"), salesLive);
  EXPECT_TRUE(stagedFiles().empty());
}

}  // namespace
}  // namespace corvane::sql_testing
