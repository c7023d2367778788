// SQL Server end to end: the backup runner stores a full and two logs of two
// databases, the source moves on, and the real executable's `restore run`
// brings them back to the newest point WITH REPLACE and to a moment inside
// the first log with --pitr. Each database's pages then equal the stand-in's
// own snapshot of the source at that moment, and every .bak SQL Server read
// is byte for byte one the stand-in wrote at backup time.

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

}  // namespace
}  // namespace corvane::sql_testing
