// SqlRestoreRunner over backups the backup runner stored: chains built by
// LSN end at the chosen point and bring the pages back; a missing link is
// refused before anything is restored; MOVE targets are checked.

#include "services/sql/sql_restore_runner.h"

#include <gtest/gtest.h>

#include "services/rotation/rotation_halt_test_fixture.h"
#include "services/sql/sql_host_test_fixture.h"

namespace corvane::sql_testing {
namespace {

// Each test stores backups of a simulated database through run(), hands a returned manifest key to
// restore(), and judges the result from the report, the statements the server received and, where
// pages must come back, the data file's hash. Backup and restore share destination 0 and the
// fixture's key service, so the runs must come first. The hash to compare with is taken after the
// last backup and before the pages are overwritten.
class SqlRestoreRunnerTest : public SqlHostTest {
 protected:
  Json logSet() {
    return Json{{"connection_target", "SRV01"}, {"sql_backup_type", "log"}, {"databases", {"Sales"}}};
  }
  SqlRestoreResult restore(const std::string& key, SqlRestoreOptions o = {}) {
    // These three are set over whatever the caller passed, so a test fills in only the options it
    // is about.
    o.keys = keys_.get();
    o.vault = &vault();
    o.hostFs = hostFs();
    SqlRestoreRunner runner(backend(0), makeSet(logSet()), kUser, key, o);
    return runner.restore();
  }
  std::string dataDigest() { return sha256(mapped("D:\\SQLData\\Sales_5.mdf")); }
  int count(const std::string& needle) {
    int n = 0;
    // Adds one per matching statement, however often the needle occurs in it.
    for (const std::string& s : statements()) n += s.find(needle) != std::string::npos;
    return n;
  }
};

TEST_F(SqlRestoreRunnerTest, AChainOfFullAndLogsBringsThePagesBack) {
  addDatabase("Sales", 40);
  const BackupSet set = makeSet(logSet());
  std::vector<std::string> keys;
  // Although the set asks for logs, this first run stores a full, as there is nothing yet for a
  // log to continue; the next two runs store the logs.
  keys.push_back(run(set).manifestKey);
  writePages("Sales", 3, 5);
  keys.push_back(run(set).manifestKey);
  writePages("Sales", 20, 4);
  keys.push_back(run(set).manifestKey);
  const std::string source = dataDigest();
  writePages("Sales", 0, 10, 99);  // changed after the last backup
  // Without this difference the final digest check would pass even if the restore wrote nothing.
  ASSERT_NE(dataDigest(), source);

  SqlRestoreOptions o;
  o.replaceExisting = true;
  const SqlRestoreResult r = restore(keys[2], o);
  ASSERT_TRUE(r.success) << (r.reports.empty() ? "" : r.reports[0].error.value_or(""));
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(r.reports[0].backupType, "log");
  EXPECT_EQ(dataDigest(), source);
  EXPECT_EQ(count("RESTORE DATABASE [Sales]"), 1);
  // Of the three entries only the full carries REPLACE, and only the second log ends WITH
  // RECOVERY, a needle that "WITH NORECOVERY" does not match.
  EXPECT_EQ(count("WITH NORECOVERY, REPLACE"), 1);
  EXPECT_EQ(count("RESTORE LOG [Sales]"), 2);
  EXPECT_EQ(count("WITH RECOVERY"), 1);
  EXPECT_TRUE(leftovers().empty());
}

// A rotation halted part-way leaves the chain's packs under both keys and
// its manifests under the previous one: the chain still restores to the
// same pages, in this process and after the services start again.
TEST_F(SqlRestoreRunnerTest, AChainHalfMovedByAHaltedRotationRestoresTheSamePages) {
  keys_->setPassphrase("correct horse");
  addDatabase("Sales", 40);
  const BackupSet set = makeSet(logSet());
  run(set);
  writePages("Sales", 3, 5);
  const std::string key = run(set).manifestKey;
  const std::string source = dataDigest();
  auto rotation = testing_support::haltRotationAfterOnePack(*db_, *keys_, *audit_, backend(0), kUser, {kSetId},
                                                            "correct horse");
  testing_support::inThisProcessAndAfterARestart(keys_, [&] { return makeService(); }, "correct horse", [&](bool) {
    // The first pass leaves the source pages restored, so each pass must damage them again. A
    // failed ASSERT leaves only this lambda, not the whole test.
    writePages("Sales", 0, 10, 99);  // changed after the last backup
    ASSERT_NE(dataDigest(), source);
    SqlRestoreOptions o;
    o.replaceExisting = true;
    const SqlRestoreResult r = restore(key, o);
    ASSERT_TRUE(r.success) << (r.reports.empty() ? "no database" : r.reports[0].error.value_or(""));
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(dataDigest(), source);
  });
}

TEST_F(SqlRestoreRunnerTest, AMissingLinkIsRefusedBeforeAnythingIsRestored) {
  addDatabase("Sales", 40);
  const BackupSet set = makeSet(logSet());
  run(set);
  writePages("Sales", 3, 5);
  const std::string middle = run(set).manifestKey;
  writePages("Sales", 20, 4);
  const std::string last = run(set).manifestKey;
  // With the middle log's manifest gone, the last log starts beyond the LSN where the full ends.
  backend(0)->remove(middle);
  const SqlRestoreResult r = restore(last);
  EXPECT_FALSE(r.success);
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_NE(r.reports[0].error.value_or("").find("no stored log continues from LSN"), std::string::npos)
      << r.reports[0].error.value_or("");
  // The bare word also matches RESTORE FILELISTONLY, so not even a backup's file list was read.
  EXPECT_EQ(count("RESTORE"), 0);
}

TEST_F(SqlRestoreRunnerTest, MoveTargetsAreCheckedAndUnknownLogicalNamesFailTheDatabase) {
  // The function returns the reason for refusal, so nullopt means accepted; the extension's case
  // does not matter.
  EXPECT_EQ(validateMovePath("D:\\Data\\sales.MDF"), std::nullopt);
  EXPECT_EQ(validateMovePath("D:\\Data\\..\\x.mdf"), "contains parent-directory traversal (..\\ or ../)");
  EXPECT_TRUE(validateMovePath("relative\\x.mdf"));
  EXPECT_TRUE(validateMovePath("D:\\Data\\x.txt"));
  EXPECT_EQ(validateMovePath(""), "empty");
  EXPECT_EQ(validateMovePath("D:\\" + std::string(251, 'a') + ".mdf"), std::nullopt) << "260 characters pass";

  addDatabase("Sales", 20);
  Json meta = logSet();
  meta["sql_backup_type"] = "full";
  const std::string key = run(makeSet(meta)).manifestKey;
  SqlRestoreOptions o;
  o.replaceExisting = true;
  // The path itself is acceptable, which leaves the unknown logical name as the cause of failure.
  o.moves["Sales:Nope"] = "D:\\SQLData\\nope.mdf";
  const SqlRestoreResult r = restore(key, o);
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.reports[0].error.value_or("").find("holds no logical file \"Nope\""), std::string::npos);
  // Narrower than "RESTORE", because learning the backup's logical names takes a RESTORE
  // FILELISTONLY.
  EXPECT_EQ(count("RESTORE DATABASE"), 0);
}

}  // namespace
}  // namespace corvane::sql_testing
