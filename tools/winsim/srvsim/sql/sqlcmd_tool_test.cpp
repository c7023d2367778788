// The stand-in's sqlcmd over the simulated server, run in-process: the
// options the agent relies on, the rules SQL Server enforces on BACKUP, the
// .bak format, and msdb's history.

#include "sql/sqlcmd_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "sql/bak_format.h"
#include "sql/host_paths.h"
#include "sql/page_store.h"

namespace srvsim {
namespace {

namespace fs = std::filesystem;

// Runs sqlcmd calls in-process against a simulated server kept in a temporary directory, then
// checks exit codes, output bytes, journal entries and the .bak and data files left on disk. SetUp
// builds a fresh host root with one Standard instance; the tests add databases and send SQL
// through sqlcmd(), often with the argument list from agentArgs(). addDb, writePages, snapshotAt
// and sqlcmd() share ctx_ and so the same root, which is how a page write between two calls shows
// up in the next backup. Order matters: a database must be added before a write or backup names
// it, and log and differential backups need a full one first.
class SqlcmdToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random number keep the roots of parallel runs apart; with a shared
    // root, one test's TearDown would delete another's files.
    root_ = fs::temp_directory_path() / ("srvsim-test-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "drives" / "C" / "ProgramData" / "Corvane");
    // This folder exists but lies outside the reach set in addInstance, so the backup aimed at it
    // in BackupRulesAnswerAsSqlServerDoes is refused for access and not for a missing folder.
    fs::create_directories(root_ / "drives" / "C" / "Users" / "alice" / "Temp");
    ctx_.hostRoot = root_;
    ctx_.computerName = "SRV01";
    addInstance("MSSQLSERVER", "Standard");
    // Reading /dev/null ends at once, so a password prompt gets an empty answer instead of
    // blocking the test run.
    nullIn_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  void TearDown() override {
    ::close(nullIn_);
    fs::remove_all(root_);
  }
  // Writes the instance straight to the store under root_. The Windows login equals SqlcmdHost's
  // default userIdentity, which is what lets -E log in; the SQL login is stored with the SHA-256
  // of its password, not the text.
  void addInstance(const std::string& name, const std::string& edition) {
    SimInstance in;
    in.name = name;
    in.edition = edition;
    in.logins = {SqlLogin{"SRV01\\Administrator", true, "", "us_english"},
                 SqlLogin{"backup_op", false, sha256Hex("s3cret!"), "us_english"}};
    // These prefixes cover the folder device() points at and the data folder addDb uses; a backup
    // path outside them gets operating system error 5.
    in.reach = {"C:\\ProgramData", "D:\\SQLData"};
    SqlInstanceStore(root_, name).create(in);
  }
  void addDb(const std::string& name, std::int64_t pages, const std::string& recovery = "FULL",
             const std::string& instance = "MSSQLSERVER") {
    addDatabase(ctx_, instance, NewDatabase{name, pages, recovery, "D:\\SQLData", 3});
  }
  // The environment handed over is the test's own map, empty by default, and not that of the test
  // process, so a PATH on the build machine plays no part.
  SqlcmdOutcome sqlcmd(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    SqlcmdCall call{std::move(args), std::move(env), nullIn_, false};
    return runSqlcmd(ctx_, host_, call);
  }
  // Several tests depend on these options: -b turns an SQL error into exit code 1, -x keeps $(...)
  // literal, and -h -1, -W and -s "|" leave bare rows that history() can split at the bars.
  std::vector<std::string> agentArgs(const std::string& query, const std::string& server = "SRV01") {
    return {"-S", server, "-E", "-x", "-f", "65001", "-b", "-h", "-1", "-W", "-s", "|", "-Q", query};
  }
  std::string device(const std::string& name) { return "C:\\ProgramData\\Corvane\\" + name; }
  // Gives the real file under root_ for a Windows path used in a query, so a test can open what a
  // BACKUP or a page write produced.
  fs::path mapped(const std::string& windowsPath) { return mapHostPath(root_, windowsPath); }

  fs::path root_;
  SqlSimContext ctx_;
  SqlcmdHost host_;
  int nullIn_ = -1;
};

TEST_F(SqlcmdToolTest, ListsOnlineUserDatabasesAsHexOfTheirUtf16Names) {
  // The names are added out of order to show ORDER BY at work: the one that starts with a space
  // comes first, then Café, then Sales.
  addDb("Sales", 4);
  addDb("Café", 4);
  addDb(" (archive)", 4);
  const auto out = sqlcmd(agentArgs(
      "SET NOCOUNT ON; SELECT CONVERT(varchar(512), CAST(name AS varbinary(256)), 2) FROM sys.databases WHERE "
      "database_id > 4 AND state_desc = 'ONLINE' ORDER BY name"));
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_EQ(out.out, utf16HexOf(" (archive)") + "\r\n" + utf16HexOf("Café") + "\r\n" + utf16HexOf("Sales") + "\r\n");
  // Checks the helper itself, since the expectation above is built with it. Units are written low
  // byte first: C is 0043 and gives 4300, é is 00E9 and gives E900.
  EXPECT_EQ(utf16HexOf("Café"), "430061006600E900");
}

TEST_F(SqlcmdToolTest, FullBackupsOfUnchangedPagesHaveIdenticalBodies) {
  addDb("Sales", 300);
  const std::string q1 = "BACKUP DATABASE [Sales] TO DISK = N'" + device("a.bak") + "' WITH FORMAT, CHECKSUM, STATS = 10";
  const auto first = sqlcmd(agentArgs(q1));
  ASSERT_EQ(first.exitCode, 0) << first.out;
  EXPECT_NE(first.out.find("10 percent processed."), std::string::npos);
  EXPECT_NE(first.out.find("100 percent processed."), std::string::npos);
  EXPECT_NE(first.out.find("Processed 300 pages for database 'Sales', file 'Sales' on file 1."), std::string::npos);
  EXPECT_NE(first.out.find("BACKUP DATABASE successfully processed"), std::string::npos);

  // No page is written between the two backups, so the bodies have to match. Leaving out STATS
  // changes the progress messages and not the data.
  const auto second =
      sqlcmd(agentArgs("BACKUP DATABASE [Sales] TO DISK = N'" + device("b.bak") + "' WITH FORMAT, CHECKSUM"));
  ASSERT_EQ(second.exitCode, 0);
  // readBak hands over the body piece by piece; appending the pieces in order rebuilds it for a
  // byte-for-byte comparison.
  std::vector<std::vector<std::uint8_t>> bodies(2);
  const BakContents a = readBak(mapped(device("a.bak")), [&](const std::uint8_t* r, std::size_t n) {
    bodies[0].insert(bodies[0].end(), r, r + n);
  });
  const BakContents b = readBak(mapped(device("b.bak")), [&](const std::uint8_t* r, std::size_t n) {
    bodies[1].insert(bodies[1].end(), r, r + n);
  });
  // The body is the pages and nothing else: no framing between them reaches the callback.
  EXPECT_EQ(bodies[0].size(), 300 * kPageBytes);
  EXPECT_EQ(bodies[0], bodies[1]);
  // The second backup has a later checkpoint LSN in its header, so the two files differ as a whole
  // even though their bodies are equal. Comparing file hashes would not show unchanged pages.
  EXPECT_LT(a.header["checkpoint_lsn"].get<std::uint64_t>(), b.header["checkpoint_lsn"].get<std::uint64_t>());
  EXPECT_EQ(a.sha256, sha256File(mapped(device("a.bak"))));
}

TEST_F(SqlcmdToolTest, HistoryGivesLsnsThatChainDifferentialsAndLogs) {
  addDb("Sales", 50);
  ASSERT_EQ(sqlcmd(agentArgs("BACKUP DATABASE [Sales] TO DISK = N'" + device("f.bak") + "' WITH FORMAT")).exitCode, 0);
  // This write covers pages 5 to 7 and the next one pages 7 and 8. Page 7 is written twice, so the
  // differential must hold 4 pages and not 5, while the second log holds 2 records.
  writePages(ctx_, "MSSQLSERVER", PageWrite{"Sales", 5, 3, std::nullopt, 9});
  ASSERT_EQ(sqlcmd(agentArgs("BACKUP LOG [Sales] TO DISK = N'" + device("l1.bak") + "' WITH COMPRESSION")).exitCode, 0);
  writePages(ctx_, "MSSQLSERVER", PageWrite{"Sales", 7, 2, std::nullopt, 9});
  ASSERT_EQ(sqlcmd(agentArgs("BACKUP LOG [Sales] TO DISK = N'" + device("l2.bak") + "'")).exitCode, 0);
  // Taken after both logs on purpose: log backups do not move the differential base, so it still
  // has to point at f.bak.
  ASSERT_EQ(sqlcmd(agentArgs("BACKUP DATABASE [Sales] TO DISK = N'" + device("d.bak") + "' WITH DIFFERENTIAL"))
                .exitCode,
            0);

  // Looks a backup up by its device path and returns the first row's fields. Indexes used below: 0
  // type, 1 and 2 first and last LSN, 3 checkpoint LSN, 5 differential base, 9 and 10 first and
  // last recovery fork, 11 fork point. A device name should be backed up once per test, because a
  // second row would be ignored.
  auto history = [&](const std::string& name) {
    const auto out = sqlcmd(agentArgs(
        "SET NOCOUNT ON; SELECT bs.type, bs.first_lsn, bs.last_lsn, bs.checkpoint_lsn, bs.database_backup_lsn, "
        "bs.differential_base_lsn, bs.is_copy_only, CONVERT(varchar(23), bs.backup_finish_date, 126), bs.time_zone, "
        "bs.first_recovery_fork_guid, bs.last_recovery_fork_guid, bs.fork_point_lsn "
        "FROM msdb.dbo.backupset bs JOIN msdb.dbo.backupmediafamily mf ON mf.media_set_id = bs.media_set_id WHERE "
        "mf.physical_device_name = N'" + device(name) + "'"));
    EXPECT_EQ(out.exitCode, 0);
    std::vector<std::string> cols;
    std::string line = out.out.substr(0, out.out.find("\r\n"));
    for (std::size_t s = 0;;) {
      const auto bar = line.find('|', s);
      // For the last field bar is npos, so the count is huge and substr stops at the end of the
      // line. The field is therefore stored before the loop breaks.
      cols.push_back(line.substr(s, bar - s));
      if (bar == std::string::npos) break;
      s = bar + 1;
    }
    return cols;
  };
  const auto f = history("f.bak"), l1 = history("l1.bak"), l2 = history("l2.bak"), d = history("d.bak");
  // Asserted and not just expected, because the checks below index up to column 11.
  ASSERT_EQ(f.size(), 12u);
  EXPECT_EQ(f[0], "D");
  EXPECT_EQ(f[5], "NULL");
  EXPECT_EQ(f[9], f[10]) << "a backup with no restore behind it starts and ends on one recovery fork";
  EXPECT_EQ(f[11], "NULL");
  EXPECT_EQ(l2[10], f[10]);
  EXPECT_EQ(l1[0], "L");
  EXPECT_EQ(l1[2], l2[1]) << "each log starts where the previous one ended";
  // The first log must begin no later than the full ended, or there would be a gap between them
  // that no restore could cross.
  EXPECT_LE(std::stoull(l1[1]), std::stoull(f[2]));
  EXPECT_EQ(d[0], "I");
  EXPECT_EQ(d[5], f[3]) << "a differential's base is the full's checkpoint";
  // The callback runs once per record, so counting calls counts records: the second write changed
  // two pages and left two log records.
  std::size_t logRecords = 0;
  readBak(mapped(device("l2.bak")), [&](const std::uint8_t*, std::size_t n) {
    EXPECT_EQ(n, kLogRecordBytes);
    ++logRecords;
  });
  EXPECT_EQ(logRecords, 2u);
  std::size_t diffPages = 0;
  readBak(mapped(device("d.bak")), [&](const std::uint8_t*, std::size_t) { ++diffPages; });
  EXPECT_EQ(diffPages, 4u) << "pages 5..8 changed since the full";

  // A restore WITH RECOVERY starts a new fork where the restored data ends:
  // the next log spans from the old fork to the new one.
  ASSERT_EQ(sqlcmd(agentArgs("RESTORE DATABASE [Sales] FROM DISK = N'" + device("f.bak") + "' WITH REPLACE")).exitCode,
            0);
  // The restore has just opened a new fork. This write gives l3 something to carry across the fork
  // point; the one after l3 lies wholly on the new fork, so l4 starts and ends there and has no
  // fork point.
  writePages(ctx_, "MSSQLSERVER", PageWrite{"Sales", 1, 2, std::nullopt, 11});
  ASSERT_EQ(sqlcmd(agentArgs("BACKUP LOG [Sales] TO DISK = N'" + device("l3.bak") + "'")).exitCode, 0);
  writePages(ctx_, "MSSQLSERVER", PageWrite{"Sales", 3, 1, std::nullopt, 12});
  ASSERT_EQ(sqlcmd(agentArgs("BACKUP LOG [Sales] TO DISK = N'" + device("l4.bak") + "'")).exitCode, 0);
  const auto l3 = history("l3.bak"), l4 = history("l4.bak");
  EXPECT_EQ(l3[9], f[10]);
  EXPECT_NE(l3[10], f[10]);
  EXPECT_EQ(l3[11], f[2]) << "the fork point is where the restored full ended";
  EXPECT_EQ(l4[9], l3[10]);
  EXPECT_EQ(l4[10], l3[10]);
  EXPECT_EQ(l4[11], "NULL");

  // Data carried past the fork point on the abandoned line takes no log of the new one.
  ASSERT_EQ(sqlcmd(agentArgs("RESTORE DATABASE [Sales] FROM DISK = N'" + device("f.bak") + "' WITH NORECOVERY, REPLACE"))
                .exitCode,
            0);
  // l1 moves the data past the end of f on the old fork, while l3 branched off exactly at that
  // end. The data is now beyond the branch, hence error 4330 for l3.
  ASSERT_EQ(sqlcmd(agentArgs("RESTORE LOG [Sales] FROM DISK = N'" + device("l1.bak") + "' WITH NORECOVERY")).exitCode, 0);
  const auto wrongPath = sqlcmd(agentArgs("RESTORE LOG [Sales] FROM DISK = N'" + device("l3.bak") + "' WITH RECOVERY"));
  EXPECT_NE(wrongPath.exitCode, 0);
  EXPECT_NE(wrongPath.out.find("Msg 4330, Level 16"), std::string::npos) << wrongPath.out;

  // After another roll-back, a full of the new fork and then a log: the log
  // spans from the old fork and follows either the full it was taken after
  // (data on its last fork) or the full the roll-back restored (data at the
  // fork point on its first fork).
  ASSERT_EQ(sqlcmd(agentArgs("RESTORE DATABASE [Sales] FROM DISK = N'" + device("f.bak") + "' WITH REPLACE")).exitCode,
            0);
  // Pages 20 and 21 change before f2 is taken and pages 22 and 23 after it. A full backup does not
  // cut the log, so l5 holds all four writes and starts back at the fork point.
  writePages(ctx_, "MSSQLSERVER", PageWrite{"Sales", 20, 2, std::nullopt, 13});
  ASSERT_EQ(sqlcmd(agentArgs("BACKUP DATABASE [Sales] TO DISK = N'" + device("f2.bak") + "' WITH FORMAT")).exitCode, 0);
  writePages(ctx_, "MSSQLSERVER", PageWrite{"Sales", 22, 2, std::nullopt, 14});
  ASSERT_EQ(sqlcmd(agentArgs("BACKUP LOG [Sales] TO DISK = N'" + device("l5.bak") + "'")).exitCode, 0);
  const auto f2 = history("f2.bak"), l5 = history("l5.bak");
  ASSERT_NE(l5[9], l5[10]) << "the first log after the roll-back spans the fork point";
  EXPECT_EQ(l5[10], f2[10]);
  const SimInstance state = SqlInstanceStore(root_, "MSSQLSERVER").read();
  const fs::path dataFile = mapped(state.findDatabase("Sales")->dataFile()->physical);
  // The hash must be taken before the loop, because the restores write over this same data file.
  const std::string live = sha256File(dataFile);
  // Both starting points must end at the live pages: f2 lacks only the writes to 22 and 23, f
  // lacks 20 to 23, and l5 supplies what is missing in either case.
  for (const std::string& full : {std::string("f2.bak"), std::string("f.bak")}) {
    SCOPED_TRACE(full);
    ASSERT_EQ(
        sqlcmd(agentArgs("RESTORE DATABASE [Sales] FROM DISK = N'" + device(full) + "' WITH NORECOVERY, REPLACE"))
            .exitCode,
        0);
    const auto onPath = sqlcmd(agentArgs("RESTORE LOG [Sales] FROM DISK = N'" + device("l5.bak") + "' WITH RECOVERY"));
    EXPECT_EQ(onPath.exitCode, 0) << onPath.out;
    EXPECT_EQ(sha256File(dataFile), live);
  }
}

TEST_F(SqlcmdToolTest, BackupRulesAnswerAsSqlServerDoes) {
  addInstance("SQLEXPRESS", "Express");
  addDb("Shop", 8, "FULL", "SQLEXPRESS");
  addDb("Simple", 8, "SIMPLE");
  addDb("Fresh", 8);
  struct Case {
    std::string server;
    std::string query;
    std::string message;
  };
  // Fresh must not get a full backup before these cases run, as 4214 and 3035 are the answers to a
  // log and a differential without one. The other refusals are compression on Express, a log under
  // SIMPLE recovery, a path outside the reach and an unknown database.
  const std::vector<Case> cases = {
      {"SRV01\\SQLEXPRESS", "BACKUP DATABASE [Shop] TO DISK = N'" + device("e.bak") + "' WITH FORMAT, COMPRESSION",
       "Msg 1844, Level 16"},
      {"SRV01", "BACKUP LOG [Simple] TO DISK = N'" + device("s.bak") + "'", "Msg 4208, Level 16"},
      {"SRV01", "BACKUP LOG [Fresh] TO DISK = N'" + device("n.bak") + "'", "Msg 4214, Level 16"},
      {"SRV01", "BACKUP DATABASE [Fresh] TO DISK = N'" + device("n.bak") + "' WITH DIFFERENTIAL", "Msg 3035, Level 16"},
      {"SRV01", "BACKUP DATABASE [Fresh] TO DISK = N'C:\\Users\\alice\\Temp\\x.bak' WITH FORMAT",
       "Operating system error 5(Access is denied.)"},
      {"SRV01", "BACKUP DATABASE [Nope] TO DISK = N'" + device("x.bak") + "'", "Msg 911, Level 16"},
  };
  for (const Case& c : cases) {
    const auto out = sqlcmd(agentArgs(c.query, c.server));
    EXPECT_EQ(out.exitCode, 1) << c.query;
    EXPECT_NE(out.out.find(c.message), std::string::npos) << c.query << "\n" << out.out;
    // The closing "terminating abnormally" line is demanded of the five refusals that concern the
    // backup itself, and not of 911, where the database name could not be found.
    if (c.message.find("911") == std::string::npos) {
      EXPECT_NE(out.out.find("is terminating abnormally."), std::string::npos) << out.out;
    }
  }
  // Without COMPRESSION, Express backs up.
  EXPECT_EQ(sqlcmd(agentArgs("BACKUP DATABASE [Shop] TO DISK = N'" + device("e.bak") + "' WITH FORMAT",
                             "SRV01\\SQLEXPRESS"))
                .exitCode,
            0);
}

TEST_F(SqlcmdToolTest, ScriptingVariablesAreReplacedUnlessDashX) {
  // The database is really named $(PATH), so it can be found only if the text reaches the server
  // unreplaced.
  addDb("$(PATH)", 4);
  const std::string q = "SET NOCOUNT ON; SELECT recovery_model_desc FROM sys.databases WHERE name = N'$(PATH)'";
  auto literal = sqlcmd({"-S", "SRV01", "-E", "-x", "-h", "-1", "-W", "-Q", q}, {{"PATH", "/usr/bin"}});
  EXPECT_EQ(literal.out, "FULL\r\n");
  // Without -x the query looks for a database named /usr/bin. No row matches, and with the header
  // off and NOCOUNT on nothing is printed.
  auto replaced = sqlcmd({"-S", "SRV01", "-E", "-h", "-1", "-W", "-Q", q}, {{"PATH", "/usr/bin"}});
  EXPECT_EQ(replaced.out, "") << "the name was rewritten to /usr/bin";
  // There is no -b here and the exit code is still 1: an undefined variable fails the call by
  // itself, before the query gives any output.
  auto undefined = sqlcmd({"-S", "SRV01", "-E", "-Q", "SELECT $(NOPE)"});
  EXPECT_EQ(undefined.exitCode, 1);
  EXPECT_EQ(undefined.out, "'NOPE' scripting variable not defined.\r\n");
}

TEST_F(SqlcmdToolTest, SqlLoginsTakeThePasswordFromTheEnvironmentOrPromptOnStdin) {
  auto ok = sqlcmd({"-S", "SRV01", "-U", "backup_op", "-h", "-1", "-Q", "SELECT 1"}, {{"SQLCMDPASSWORD", "s3cret!"}});
  EXPECT_EQ(ok.exitCode, 0) << ok.out;
  // With neither -P nor SQLCMDPASSWORD the tool prompts, reads an empty password from /dev/null
  // and the login fails. The prompt goes to standard output, ahead of the error text.
  auto prompt = sqlcmd({"-S", "SRV01", "-U", "backup_op", "-b", "-Q", "SELECT 1"});
  EXPECT_EQ(prompt.exitCode, 1);
  EXPECT_EQ(prompt.out.rfind("Password: ", 0), 0u);
  EXPECT_NE(prompt.out.find("Login failed for user 'backup_op'."), std::string::npos);
  EXPECT_TRUE(prompt.journal.value("password_prompt", false));
  auto flagged = sqlcmd({"-S", "SRV01", "-U", "backup_op", "-P", "s3cret!", "-Q", "SELECT 1"});
  // The journal records that the password came on the command line. Defaulting to false makes a
  // missing key fail the check instead of throwing.
  EXPECT_TRUE(flagged.journal.value("flag_P", false));
}

TEST_F(SqlcmdToolTest, OutputIsInTheConsoleCodePageUnlessUtf8IsAsked) {
  addDb("Café", 4);
  const std::string q = "SET NOCOUNT ON; SELECT recovery_model_desc FROM sys.databases WHERE name = N'Café'; "
                        "SELECT recovery_model_desc FROM sys.databases WHERE name = N'Nope'";
  auto utf8 = sqlcmd({"-S", "SRV01", "-E", "-f", "65001", "-h", "-1", "-Q", "BACKUP DATABASE [Café] TO DISK = N'" +
                                                                               device("c.bak") + "'"});
  EXPECT_NE(utf8.out.find("database 'Café'"), std::string::npos);
  // The same statement to the same device with -f left out, so the code page comes from host_,
  // whose default is 437.
  auto console = sqlcmd({"-S", "SRV01", "-E", "-h", "-1", "-Q", "BACKUP DATABASE [Café] TO DISK = N'" +
                                                                    device("c.bak") + "'"});
  EXPECT_NE(console.out.find("database 'Caf\x82'"), std::string::npos) << "code page 437 writes é as 0x82";
}

TEST_F(SqlcmdToolTest, RefusesOtherMachinesUnknownOptionsAndStoppedInstances) {
  EXPECT_NE(sqlcmd(agentArgs("SELECT 1", "OTHERBOX")).out.find("Login timeout expired"), std::string::npos);
  EXPECT_NE(sqlcmd(agentArgs("SELECT 1", "SRV01\\NOPE")).out.find("network-related"), std::string::npos);
  const auto usage = sqlcmd({"-S", "SRV01", "-Z", "-Q", "SELECT 1"});
  EXPECT_EQ(usage.exitCode, 1);
  EXPECT_EQ(usage.out, "Sqlcmd: '-Z': Unknown Option. Enter '-?' for help.\r\n");
  // This is sound SQL, but not a query the simulation recognises. It answers with a syntax error
  // and marks the journal, which tells such a case apart from an ordinary failure.
  const auto syntax = sqlcmd(agentArgs("SELECT name FROM sys.databases"));
  EXPECT_EQ(syntax.exitCode, 1);
  EXPECT_NE(syntax.out.find("Msg 102, Level 15, State 1, Server SRV01, Line 1\r\nIncorrect syntax near 'name'."),
            std::string::npos);
  EXPECT_TRUE(syntax.journal.value("unrecognised", false));
}

TEST_F(SqlcmdToolTest, RowCountLinesAppearUnlessNocount) {
  // With the header off the output is the row, an empty line and the count, and one row takes the
  // singular "row".
  const auto out = sqlcmd({"-S", "SRV01", "-E", "-h", "-1", "-W", "-Q", "SELECT 1"});
  EXPECT_EQ(out.out, "1\r\n\r\n(1 row affected)\r\n");
}

}  // namespace
}  // namespace srvsim

namespace srvsim {
namespace {

// RESTORE as SQL Server enforces it: a chain of full and logs brings the
// pages back; a live database needs REPLACE, a path another database uses
// needs MOVE, logs must continue the restored LSN, and a stop point past the
// last log leaves the database restoring.
TEST_F(SqlcmdToolTest, RestoresAChainAndEnforcesTheRestoreRules) {
  addDb("Sales", 40);
  auto ok = [&](const std::string& q) {
    const auto out = sqlcmd(agentArgs(q));
    EXPECT_EQ(out.exitCode, 0) << q << "\n" << out.out;
    return out.out;
  };
  // Expects exit code 1, which depends on the -b in agentArgs, and looks for the message in
  // standard output, where errors go without -r1.
  auto fails = [&](const std::string& q, const std::string& msg) {
    const auto out = sqlcmd(agentArgs(q));
    EXPECT_EQ(out.exitCode, 1) << q;
    EXPECT_NE(out.out.find(msg), std::string::npos) << q << "\n" << out.out;
  };
  // The chain starts from a compressed full, so the restores below also prove that compressed
  // pages come back unchanged.
  ok("BACKUP DATABASE [Sales] TO DISK = N'" + device("f.bak") + "' WITH FORMAT, COMPRESSION");
  writePages(ctx_, "MSSQLSERVER", PageWrite{"Sales", 2, 3, SimTime(std::chrono::seconds(1700000000)), 4});
  ok("BACKUP LOG [Sales] TO DISK = N'" + device("l1.bak") + "'");
  // The two writes are stamped 22:13:20 and 23:13:20 UTC, an hour apart. The stop point 23:00:00
  // further down falls between them, after l1's write and before l2's.
  writePages(ctx_, "MSSQLSERVER", PageWrite{"Sales", 9, 2, SimTime(std::chrono::seconds(1700003600)), 4});
  ok("BACKUP LOG [Sales] TO DISK = N'" + device("l2.bak") + "'");
  // The file name carries the database id: Sales is the first database added here and gets 5, the
  // first id above the system databases.
  const fs::path data = mapped("D:\\SQLData\\Sales_5.mdf");
  const std::string source = sha256File(data);

  // Three refusals: Sales is live and REPLACE is missing; Copy would land on the file Sales uses;
  // MOVE names a logical file the backup does not have.
  fails("RESTORE DATABASE [Sales] FROM DISK = N'" + device("f.bak") + "' WITH NORECOVERY", "Msg 3159,");
  fails("RESTORE DATABASE [Copy] FROM DISK = N'" + device("f.bak") + "' WITH NORECOVERY", "Msg 1834,");
  fails("RESTORE DATABASE [Copy] FROM DISK = N'" + device("f.bak") + "' WITH NORECOVERY, MOVE N'Nope' TO N'D:\\SQLData\\x.mdf'",
        "Msg 3234,");
  ok("RESTORE DATABASE [Sales] FROM DISK = N'" + device("f.bak") + "' WITH NORECOVERY, REPLACE");
  // l2 starts where l1 ended, so applying it straight after the full would skip l1's changes. The
  // refusal leaves the database restoring, and the two logs still apply in order.
  fails("RESTORE LOG [Sales] FROM DISK = N'" + device("l2.bak") + "' WITH NORECOVERY", "Msg 4305,");
  ok("RESTORE LOG [Sales] FROM DISK = N'" + device("l1.bak") + "' WITH NORECOVERY");
  ok("RESTORE LOG [Sales] FROM DISK = N'" + device("l2.bak") + "' WITH RECOVERY");
  EXPECT_EQ(sha256File(data), source) << "the restored pages equal the source";
  EXPECT_NE(sqlcmd(agentArgs("SET NOCOUNT ON; SELECT state_desc FROM sys.databases WHERE name = N'Sales'")).out.find("ONLINE"),
            std::string::npos);

  // A stop point past the last log: left restoring, exit 0.
  ok("RESTORE DATABASE [Sales] FROM DISK = N'" + device("f.bak") + "' WITH NORECOVERY, REPLACE");
  // l1 ends long before this stop point, so RECOVERY does not bring the database online. It stays
  // open for further logs, which the steps below rely on.
  const std::string past =
      ok("RESTORE LOG [Sales] FROM DISK = N'" + device("l1.bak") + "' WITH RECOVERY, STOPAT = '2030-01-01T00:00:00'");
  EXPECT_NE(past.find("left in the Restoring state"), std::string::npos);
  EXPECT_NE(sqlcmd(agentArgs("SET NOCOUNT ON; SELECT state_desc FROM sys.databases WHERE name = N'Sales'")).out.find("RESTORING"),
            std::string::npos);
  // A stop point before the next log's first write is too early for it.
  fails("RESTORE LOG [Sales] FROM DISK = N'" + device("l2.bak") + "' WITH RECOVERY, STOPAT = '2023-11-14T23:00:00'",
        "Msg 4338,");
  // The refused attempt did not use up the log: l1 is still the last one applied, so l2 without a
  // stop point completes the chain.
  ok("RESTORE LOG [Sales] FROM DISK = N'" + device("l2.bak") + "' WITH RECOVERY");
  EXPECT_EQ(sha256File(data), source);
}

TEST_F(SqlcmdToolTest, SnapshotAtAMomentGivesThePagesAsTheyWereThen) {
  addDb("Sales", 10);
  const fs::path data = mapped("D:\\SQLData\\Sales_5.mdf");
  const std::string created = sha256File(data);
  const SimTime t1(std::chrono::seconds(1700000000));
  // writePages returns the first and last LSN the write took, which the LSN cases below use as
  // exact boundaries.
  const auto [first1, last1] = writePages(ctx_, "MSSQLSERVER", PageWrite{"Sales", 2, 3, t1, 4});
  const std::string afterT1 = sha256File(data);
  // The second write grows the file past its end.
  writePages(ctx_, "MSSQLSERVER", PageWrite{"Sales", 8, 6, t1 + std::chrono::minutes(5), 5});
  const std::string now = sha256File(data);
  const fs::path out = root_ / "snap.mdf";
  // A point in the past is given either as an LSN or as a time; the field not used stays empty.
  struct Case {
    std::optional<std::uint64_t> lsn;
    std::optional<SimTime> time;
    std::string expect;
  };
  // The points sit on both sides of the first write. Its last LSN includes the write, and one less
  // than its first LSN excludes it. An hour later covers the second write too, which came five
  // minutes after the first.
  for (const Case& c : {Case{std::nullopt, t1 - std::chrono::seconds(1), created},
                        Case{std::nullopt, t1 + std::chrono::minutes(1), afterT1},
                        Case{last1, std::nullopt, afterT1}, Case{first1 - 1, std::nullopt, created},
                        Case{std::nullopt, t1 + std::chrono::hours(1), now}}) {
    snapshotAt(ctx_, "MSSQLSERVER", "Sales", c.lsn, c.time, out);
    EXPECT_EQ(sha256File(out), c.expect);
  }
  // The second write covers pages 8 to 13, so the file grew from 10 pages to 14. The last case
  // above is the one that leaves this size.
  EXPECT_EQ(fs::file_size(out), 14u * kPageBytes);
  // The output file still has 14 pages from the loop, so this snapshot has to shorten it and not
  // just overwrite its start.
  snapshotAt(ctx_, "MSSQLSERVER", "Sales", std::nullopt, t1, out);
  EXPECT_EQ(fs::file_size(out), 10u * kPageBytes) << "pages added later are cut off again";
}

}  // namespace
}  // namespace srvsim
