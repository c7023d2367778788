// `restore run` for a SQL Server set through the real executable: its
// printed lines and exit codes (a bad --pitr, a database SQL Server refuses,
// a target on another machine, a signal part-way), against srvsim.

#include <gtest/gtest.h>

#include <regex>

#include "cli/sql_restore_cli_test_fixture.h"
#include "core/knobs.h"

namespace corvane::sql_testing {
namespace {

using std::chrono::minutes;
using clitest::lines;

class SqlRestoreRunLines : public SqlRestoreCliTest {
 protected:
  void SetUp() override {
    SqlRestoreCliTest::SetUp();
    if (HasFatalFailure()) return;
    addDatabase("Sales", 40);
    addDatabase("Hr", 24);
    backUp("full", kT0 + minutes(5));
    writeAt("Sales", 2, 3, kT0 + minutes(11), 21);
    writeAt("Hr", 4, 2, kT0 + minutes(11), 22);
    backUp("log", kT0 + minutes(15));
    writeAt("Sales", 7, 3, kT0 + minutes(21), 23);
    writeAt("Hr", 9, 2, kT0 + minutes(21), 24);
    backUp("log", kT0 + minutes(25));
  }
};

TEST_F(SqlRestoreRunLines, ARestorePrintsItsHeaderProgressAndResults) {
  const clitest::CliRun run = cli({"restore", "run", kSetName, "--output", "unused", "--replace",
                                   "--pitr", "2026-03-02T10:12:00.143Z"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::vector<std::string> out = lines(run.out);
  ASSERT_GE(out.size(), 8u) << run.out;
  EXPECT_EQ(out[0], "Restoring SQL set \"SQL nightly\"");
  EXPECT_EQ(out[1].rfind("  Final manifest: ", 0), 0u);
  EXPECT_NE(out[1].find(" (ts=17"), std::string::npos) << out[1];
  // The backups restored: the full and the log that holds the stop time.
  EXPECT_EQ(out[2], "  Chain length:   2 manifest(s)");
  EXPECT_EQ(out[3].rfind("  Point-in-time:  ", 0), 0u);
  EXPECT_NE(out[3].find(" local time (STOPAT on final log restore)"), std::string::npos) << out[3];
  // The time SQL Server is sent, to the second.
  EXPECT_TRUE(std::regex_match(out[3], std::regex("  Point-in-time:  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:00 local time .*")))
      << out[3];
  EXPECT_EQ(out[4], "  WITH REPLACE:   yes (existing databases will be overwritten)");
  EXPECT_EQ(out[5], "");
  // The progress line, cleared before the result.
  EXPECT_NE(out[6].find(" chunks  restoring "), std::string::npos) << out[6];
  EXPECT_NE(run.out.find("\r" + std::string(100, ' ') + "\r✓ SQL restore complete in "), std::string::npos);
  EXPECT_NE(run.out.find("s — 2 database(s)\n  log: "), std::string::npos) << run.out;
  // The stop time went to SQL Server as the server's local time, T form.
  EXPECT_EQ(countOf("STOPAT = '2026-03-02T10:12:00'"), 2);
  EXPECT_TRUE(stagedFiles().empty());
}

TEST_F(SqlRestoreRunLines, FailuresAndRefusalsExitOne) {
  // A --pitr that is not a date is refused before any line of the restore;
  // a SQL Server point needs no --output.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"restore", "run", kSetName, "--output", "x", "--pitr", "yesterday"},
        std::vector<std::string>{"restore", "run", kSetName, "--pitr", "yesterday"}}) {
    const clitest::CliRun refused = cli(args);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "error: --pitr must be ISO-8601 (e.g. 2026-05-04T14:00:00). Got: yesterday\n");
  }
  clitest::CliRun run;

  // Without --replace SQL Server refuses both live databases: nothing restored.
  const std::size_t before = statements().size();
  run = cli({"restore", "run", kSetName});
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("✗ SQL restore finished with errors in "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("s (0 ok, 2 failed)\n  ✗ Sales (log) — chain entry 0 (full) failed: sqlcmd exit=1: Msg 3159,"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\n  ✗ Hr (log) — chain entry 0 (full) failed: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n    ↳ Sales already exists on the server: use --replace to overwrite it\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\n    ↳ Hr already exists on the server: use --replace to overwrite it\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(countOf("RESTORE LOG", before), 0);

  // A stop time no stored log reaches fails every database.
  run = cli({"restore", "run", kSetName, "--output", "x", "--replace", "--pitr", "2026-03-02T11:00:00Z"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("  ✗ Sales (log) — no stored log up to this restore point covers 2026-03-02T11:00:00"),
            std::string::npos)
      << run.out;

  // The restore point's server is not this machine.
  run = cli({"restore", "run", kSetName, "--output", "x", "--replace"}, {{"COMPUTERNAME", "OTHER-PC"}});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("error: Bad state: SQL Server restores run on the SQL Server's own machine: target \"SRV01\" is not "
                         "this computer (OTHER-PC)."),
            std::string::npos)
      << run.out;
  EXPECT_EQ(countOf("RESTORE", before), 2) << "only the two refused by SQL Server";
  EXPECT_TRUE(stagedFiles().empty());
}

TEST_F(SqlRestoreRunLines, ASignalCancelsAfterTheDatabaseInHandAndRemovesTheStagedFiles) {
  const std::string hrLive = digestOf("Hr");
  // Sales's last statement runs until the command has taken the signal, so
  // the signal arrives while it runs, however loaded the machine is.
  const fs::path go = root() / "runs" / "go";
  setSqlKnob("sql_waits_for", Json{{"match", "WHERE name = N'Sales'"}, {"path", go.string()}, {"timeout_ms", 60000}},
             1);
  const clitest::Spawned child =
      clitest::spawnCli({"restore", "run", kSetName, "--output", "x", "--replace"}, root() / "runs", "signal");
  ASSERT_TRUE(clitest::waitFor([&] { return !winsim::peekKnob(sim(), "sql_waits_for"); }, std::chrono::seconds(30)))
      << child.output();
  EXPECT_EQ(countOf("RESTORE LOG [Sales]"), 2);
  ::kill(child.pid, SIGINT);
  const bool taken = clitest::waitFor(
      [&] { return clitest::readFile(child.err).find("Interrupted: stopping") != std::string::npos; },
      std::chrono::seconds(30));
  clitest::writeFile(go, "go");
  EXPECT_TRUE(taken) << child.output();
  EXPECT_EQ(clitest::waitExit(child), 1) << child.output();
  const std::string out = clitest::readFile(child.out);
  EXPECT_NE(out.find("✗ SQL restore cancelled after "), std::string::npos) << out;
  EXPECT_NE(out.find("s — temporary backup files were removed\n  ✓ Sales (log)\n"), std::string::npos) << out;
  EXPECT_EQ(stateOf("Sales"), "ONLINE");
  EXPECT_EQ(countOf("RESTORE DATABASE [Hr]"), 0);
  EXPECT_EQ(digestOf("Hr"), hrLive);
  EXPECT_TRUE(stagedFiles().empty());
}

// A second signal ends the process at once: the .bak files it staged (a
// database in clear) go with it, and it says so.
TEST_F(SqlRestoreRunLines, ASecondSignalRemovesTheStagedFilesBeforeTheProcessEnds) {
  // Sales's last statement runs until the test lets it go, so both signals
  // arrive while the files are staged, however loaded the machine.
  const fs::path go = root() / "runs" / "go";
  setSqlKnob("sql_waits_for", Json{{"match", "WHERE name = N'Sales'"}, {"path", go.string()}, {"timeout_ms", 60000}},
             1);
  const clitest::Spawned child =
      clitest::spawnCli({"restore", "run", kSetName, "--replace"}, root() / "runs", "twice");
  ASSERT_TRUE(clitest::waitFor([&] { return !winsim::peekKnob(sim(), "sql_waits_for"); }, std::chrono::seconds(30)))
      << child.output();
  EXPECT_EQ(countOf("RESTORE LOG [Sales]"), 2);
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
  EXPECT_NE(clitest::readFile(child.out).find("✗ SQL restore cancelled after "), std::string::npos)
      << child.output();
  EXPECT_NE(clitest::readFile(child.out).find("s — temporary backup files were removed\n"), std::string::npos)
      << child.output();
}

}  // namespace
}  // namespace corvane::sql_testing
