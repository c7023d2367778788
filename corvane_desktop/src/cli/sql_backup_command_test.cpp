// `backup start` of SQL Server sets through the built binary against
// srvsim: each database that fails carries its reason on the result lines
// and in --json (the server's message, "Login timeout expired" for an
// instance that never answered), and a sql_backup_type the run does not
// know is refused by name instead of being taken as a full.

#include <gtest/gtest.h>

#include "cli/sql_restore_cli_test_fixture.h"

namespace corvane::sql_testing {
namespace {

class SqlBackupStart : public SqlRestoreCliTest {
 protected:
  // A set saved as the wizard saves it, under its own id and name.
  void saveSqlSet(const std::string& id, const std::string& name, const Json& meta) {
    db_->saveBackupSet(BackupSet(BackupSetFields{.id = id,
                                                 .name = name,
                                                 .backupType = "sql",
                                                 .typeMetadata = meta,
                                                 .destinations = makeSet(meta).destinations()}));
  }
  void takeOffline(const std::string& db) {
    srvsim::SqlInstanceStore(root(), "MSSQLSERVER").update([&](srvsim::SimInstance& in) {
      in.findDatabase(db)->state = "OFFLINE";
    });
  }
};

TEST_F(SqlBackupStart, EachFailedDatabaseSaysWhyOnItsLineAndInJson) {
  addDatabase("Sales", 16);
  addDatabase("Offline", 8);
  addDatabase("Simple", 8, "SIMPLE");
  addDatabase("Torn", 8);
  takeOffline("Offline");
  const std::string torn = "Read on \"";
  struct Case {
    std::string label;
    Json meta;
    std::function<void()> arrange;                           // before each run
    std::vector<std::pair<std::string, std::string>> failed;  // database, reason (a torn read: its start)
  };
  const std::vector<Case> cases = {
      {"offline, ] in the name, SIMPLE log",
       Json{{"connection_target", "SRV01"}, {"sql_backup_type", "log"}, {"databases", {"Sales", "Offline", "a]b", "Simple"}}},
       [] {},
       {{"Offline", "Database 'Offline' cannot be opened because it is offline."},
        {"a]b", "Database name contains \"]\" — refusing to back it up."},
        {"Simple",
         "The database is in SIMPLE recovery: log backups are not possible. Switch it to the FULL recovery model, or "
         "back it up with sql_backup_type \"full\" or \"differential\"."}}},
      {"wrong instance",
       Json{{"connection_target", "SRV01\\NOPE"}, {"sql_backup_type", "full"}, {"databases", {"Sales"}}},
       [] {},
       {{"Sales", "Login timeout expired"}}},
      {"a torn BACKUP (Msg 3203)",
       Json{{"connection_target", "SRV01"}, {"sql_backup_type", "full"}, {"databases", {"Torn", "Sales"}}},
       // The first statement of the run is Torn's BACKUP; it stops half-way.
       [this] { setSqlKnob("sql_fail_backup_at_percent", Json{{"percent", 50}}, 1); },
       {{"Torn", torn}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "SQL case " + std::to_string(++n);
    saveSqlSet("sql-case-" + std::to_string(n), name, c.meta);
    auto reasonMatches = [&](const std::string& expected, const std::string& got) {
      return expected == torn ? got.rfind(torn, 0) == 0 &&
                                    got.find("failed: 23(Data error (cyclic redundancy check).)") != std::string::npos
                              : got == expected;
    };

    c.arrange();
    clitest::CliRun run = cli({"backup", "start", name});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::string count = std::to_string(c.failed.size()) + (c.failed.size() == 1 ? " database" : " databases");
    EXPECT_NE(run.out.find("  ✗ Failed: " + count + " could not be backed up\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("unknown"), std::string::npos) << run.out;
    for (const auto& [db, reason] : c.failed) {
      const std::string head = "    ✗ " + db + ": ";
      const std::size_t at = run.out.find(head);
      ASSERT_NE(at, std::string::npos) << run.out;
      const std::string line = run.out.substr(at + head.size(), run.out.find('\n', at) - at - head.size());
      EXPECT_TRUE(reasonMatches(reason, line)) << line;
    }

    c.arrange();
    run = cli({"--json", "backup", "start", name});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const Json doc = Json::parse(run.out);
    EXPECT_EQ(doc["success"], false);
    const Json& items = doc["destinations"][0]["failed_items"];
    ASSERT_EQ(items.size(), c.failed.size()) << doc.dump(2);
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i]["name"], c.failed[i].first);
      EXPECT_TRUE(reasonMatches(c.failed[i].second, items[i]["error"].get<std::string>())) << items[i];
    }
    EXPECT_EQ(doc["destinations"][0]["item_kind"], "databases");
    // A run in which every database failed leaves no restore point.
    const bool allFailed = c.failed.size() == c.meta["databases"].size();
    EXPECT_EQ(doc["destinations"][0]["manifest_key"].is_null(), allFailed) << doc.dump(2);
    const fs::path manifests = root() / "dest0" / "users" / userId_ / "sets" / ("sql-case-" + std::to_string(n)) / "manifests";
    EXPECT_EQ(fs::exists(manifests) && !fs::is_empty(manifests), !allFailed);
  }
  EXPECT_TRUE(stagedFiles().empty());
}

TEST_F(SqlBackupStart, AnUnknownBackupTypeOrAnUnreachableInstanceEndsTheRunNamingWhy) {
  addDatabase("Sales", 8);
  saveSqlSet("sql-diff", "Diff set", Json{{"connection_target", "SRV01"}, {"sql_backup_type", "diff"}, {"databases", {"Sales"}}});
  clitest::CliRun run = cli({"backup", "start", "Diff set"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("Unsupported sql_backup_type \"diff\" — expected \"full\", \"differential\" or \"log\"."),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(statements().empty()) << "nothing was sent to the server";

  saveSqlSet("sql-all", "All set",
             Json{{"connection_target", "SRV01\\NOPE"}, {"sql_backup_type", "full"}, {"all_user_databases", true}});
  run = cli({"backup", "start", "All set"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("Could not list the databases of SQL Server instance \"SRV01\\NOPE\": Login timeout expired"),
            std::string::npos)
      << run.out;

  // Counts of a good run are databases.
  saveSqlSet("sql-ok", "Good set", Json{{"connection_target", "SRV01"}, {"sql_backup_type", "full"}, {"databases", {"Sales"}}});
  run = cli({"backup", "start", "Good set"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("  ✓ 1 database, "), std::string::npos) << run.out;
  run = cli({"restore", "list", "Good set"});
  EXPECT_NE(run.out.find(" 1 database "), std::string::npos) << run.out;
}

// A second signal ends the process at once: the .bak the run staged (the
// database in clear) goes with it.
TEST_F(SqlBackupStart, ASecondSignalRemovesTheStagedBakBeforeTheProcessEnds) {
  addDatabase("Sales", 16);
  saveSqlSet("sql-full", "Full set", Json{{"connection_target", "SRV01"}, {"sql_backup_type", "full"}, {"databases", {"Sales"}}});
  // The history read after the BACKUP runs until the test lets it go, so
  // both signals arrive while the .bak is staged, however loaded the machine.
  const fs::path go = root() / "runs" / "go";
  setSqlKnob("sql_waits_for", Json{{"match", "msdb.dbo.backupset"}, {"path", go.string()}, {"timeout_ms", 60000}}, 1);
  const clitest::Spawned child = clitest::spawnCli({"backup", "start", "Full set"}, root() / "runs", "twice");
  ASSERT_TRUE(clitest::waitFor([&] { return !winsim::peekKnob(sim(), "sql_waits_for"); }, std::chrono::seconds(30)))
      << child.output();
  EXPECT_EQ(countOf("BACKUP DATABASE"), 1);
  EXPECT_FALSE(stagedFiles().empty());
  ::kill(child.pid, SIGINT);
  const bool taken = clitest::waitFor(
      [&] { return clitest::readFile(child.err).find("Interrupted: stopping") != std::string::npos; },
      std::chrono::seconds(30));
  ::kill(child.pid, SIGINT);
  const int code = clitest::waitExit(child, std::chrono::seconds(10));
  clitest::writeFile(go, "go");
  EXPECT_TRUE(taken) << child.output();
  EXPECT_EQ(code, 130) << child.output();
  EXPECT_EQ(stagedFiles(), std::vector<std::string>{}) << child.output();
}

}  // namespace
}  // namespace corvane::sql_testing
