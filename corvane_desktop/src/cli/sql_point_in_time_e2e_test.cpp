// SQL Server points in time through the real executable's `restore run`,
// against srvsim, after roll-backs (a restore WITH RECOVERY starts a new
// line), fulls taken between them and clocks set back or forward. Each
// restore must give the database as it was at the time asked for, compared
// with a snapshot the stand-in took then, or be refused with a non-zero exit
// before the live database is touched.

#include <gtest/gtest.h>

#include "cli/sql_restore_cli_test_fixture.h"
#include "common/time_format.h"
#include "models/iso_time.h"
#include "services/catalog/restore_point_order.h"

namespace corvane::sql_testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class SqlPointInTimeE2e : public SqlRestoreCliTest {
 protected:
  // One run of the backup runner over Sales at the simulated moment `at`.
  std::string backUpSales(const std::string& type, SystemTime at) {
    clockAt(at);
    SqlBackupRunner runner(set(setOf({"Sales"}, type)), userId_, {SqlBackupDestination{"Local PC", backend(0)}}, 4,
                           options());
    auto outcomes = runner.runAll({}, std::nullopt);
    if (outcomes[0].error) std::rethrow_exception(outcomes[0].error);
    EXPECT_TRUE(outcomes[0].result->success) << outcomes[0].result->errorMessage.value_or("");
    return outcomes[0].result->manifestKey;
  }
  static std::string versionOf(const std::string& key) { return std::to_string(*runNumberOfManifestKey(key)); }
  static std::string lines(const clitest::CliRun& run) { return run.out + run.err; }
  // The stand-in's copy of Sales as it is now: the snapshot a restore is
  // compared with.
  std::string snapshotNow(const std::string& label) {
    const fs::path out = root() / "runs" / ("Sales-" + label + ".mdf");
    const clitest::CliRun r = clitest::runProgram(
        srvsimBinary(), {"sql", "snapshot", "--db", "Sales", "--out", out.string()}, root() / "runs");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return out.string();
  }
  // `srvsim sql compare`: whether Sales equals the snapshot.
  bool salesEquals(const std::string& snapshot) {
    const clitest::CliRun r = clitest::runProgram(
        srvsimBinary(), {"sql", "compare", "--db", "Sales", "--snapshot", snapshot}, root() / "runs");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return Json::parse(r.out).value("equal", false);
  }
  clitest::CliRun restoreRun(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"restore", "run", kSetName, "--replace"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli(args);
  }
  // `restore run --replace <extra>` succeeds and leaves Sales ONLINE equal
  // to `snapshot`.
  void expectRestoresTo(const std::vector<std::string>& extra, const std::string& snapshot) {
    std::string asked;
    for (const std::string& a : extra) asked += a + " ";
    SCOPED_TRACE("restore run " + asked);
    const clitest::CliRun run = restoreRun(extra);
    EXPECT_EQ(run.exitCode, 0) << lines(run);
    EXPECT_EQ(stateOf("Sales"), "ONLINE");
    EXPECT_TRUE(salesEquals(snapshot)) << lines(run);
  }
  // `restore run --replace <extra>` is refused with a non-zero exit, saying
  // `why`, before the live database is touched.
  void expectRefused(const std::vector<std::string>& extra, const std::string& why) {
    std::string asked;
    for (const std::string& a : extra) asked += a + " ";
    SCOPED_TRACE("restore run " + asked);
    const std::string live = snapshotNow("live");
    const std::size_t before = statements().size();
    const clitest::CliRun run = restoreRun(extra);
    EXPECT_NE(run.exitCode, 0) << lines(run);
    EXPECT_NE(lines(run).find(why), std::string::npos) << lines(run);
    EXPECT_EQ(countOf("RESTORE ", before), 0) << "no RESTORE may run for a refused chain";
    EXPECT_EQ(stateOf("Sales"), "ONLINE");
    EXPECT_TRUE(salesEquals(live));
  }
  // The user rolls Sales back with the command line.
  void rollBack(const std::vector<std::string>& extra) {
    const clitest::CliRun run = restoreRun(extra);
    ASSERT_EQ(run.exitCode, 0) << lines(run);
  }
  static std::string at(SystemTime t) { return winsim::isoTime(t); }
  Json elementOf(const std::string& key) {
    std::optional<Bytes> raw = backend(0)->get(key);
    if (!raw) throw std::runtime_error("no manifest " + key);
    return Json::parse(raw->begin(), raw->end())["databases"][0];
  }
  void putElement(const std::string& key, const Json& element) {
    std::optional<Bytes> raw = backend(0)->get(key);
    Json m = Json::parse(raw->begin(), raw->end());
    m["databases"][0] = element;
    ASSERT_TRUE(backend(0)->put(key, toBytes(m.dump())));
  }
  // A backup run of Sales that the server dates `backupAt` while the agent's
  // own clock is `shift` away from the true time as well: its point is named
  // and dated that far off.
  std::string backUpSalesUnderClock(const std::string& type, SystemTime backupAt, std::chrono::minutes shift) {
    const std::string key = backUpSales(type, backupAt);
    const std::int64_t run = *runNumberOfManifestKey(key) + shift.count() * 60000;
    const std::string renamed = key.substr(0, key.rfind('/') + 1) + std::to_string(run) + ".json";
    std::optional<Bytes> raw = backend(0)->get(key);
    Json m = Json::parse(raw->begin(), raw->end());
    for (const char* field : {"started_at", "completed_at"}) {
      const std::optional<IsoTime> was = IsoTime::parse(m[field].get<std::string>());
      m[field] = localIsoString(was->time + shift);
    }
    m["run_number"] = run;  // a run names its point, and records the number, by its own clock
    EXPECT_TRUE(backend(0)->put(renamed, toBytes(m.dump())));
    EXPECT_TRUE(backend(0)->remove(key));
    return renamed;
  }
};

// A time before a roll-back lies on the line the roll-back left: it is
// restored along that line, never from the full and the log after the
// roll-back (which holds no transaction before it). Four roads to the
// roll-back: to a full, to a differential, to a time between two logs and
// to a time inside a log.
TEST_F(SqlPointInTimeE2e, ATimeBeforeARollBackIsRestoredAlongTheLineItLiesOn) {
  const SystemTime t = kT0;
  addDatabase("Sales", 40);

  const std::string atFull = snapshotNow("full");
  const std::string full = backUpSales("full", t + minutes(5));
  writeAt("Sales", 1, 3, t + minutes(6), 11);
  const std::string a0 = snapshotNow("a0");
  const std::string p2 = backUpSales("log", t + minutes(8));
  writeAt("Sales", 8, 3, t + minutes(9), 12);
  const std::string a1 = snapshotNow("a1");
  const std::string p3 = backUpSales("log", t + minutes(11));
  rollBack({"--version", versionOf(full)});
  const std::string rolledBack = snapshotNow("rolled-back");
  writeAt("Sales", 20, 3, t + minutes(13), 13);
  const std::string a2 = snapshotNow("a2");
  const std::string p4 = backUpSales("log", t + minutes(15));
  writeAt("Sales", 0, 40, t + minutes(20), 14);

  expectRestoresTo({"--pitr", at(t + minutes(7))}, a0);
  expectRestoresTo({"--pitr", at(t + minutes(10))}, a1);
  expectRestoresTo({"--version", versionOf(p3), "--pitr", at(t + minutes(10))}, a1);
  expectRestoresTo({"--pitr", at(t + minutes(14))}, a2);
  expectRestoresTo({}, a2);
  expectRestoresTo({"--version", versionOf(full)}, atFull);
  expectRestoresTo({"--version", versionOf(p2)}, a0);
  expectRestoresTo({"--version", versionOf(p3)}, a1);
  // Between the last log of the old line and the first write of the new
  // one: no stored backup tells when the roll-back came, and the note says
  // so rather than calling the full the database as it was then.
  const clitest::CliRun between = restoreRun({"--pitr", at(t + minutes(12))});
  EXPECT_EQ(between.exitCode, 0) << lines(between);
  EXPECT_TRUE(salesEquals(rolledBack));
  EXPECT_NE(between.out.find("where a later restore started the line the next log is on; that log holds no transaction "
                             "before 2026-03-02T10:12:00, so this is the database as it was then if that restore came "
                             "before 2026-03-02T10:12:00"),
            std::string::npos)
      << between.out;
  EXPECT_TRUE(stagedFiles().empty());
}

TEST_F(SqlPointInTimeE2e, ATimeBeforeARollBackToADifferentialIsRestoredAlongTheLineItLiesOn) {
  const SystemTime t = kT0;
  addDatabase("Sales", 40);
  backUpSales("full", t + minutes(5));
  writeAt("Sales", 1, 3, t + minutes(6), 21);
  const std::string d = backUpSales("differential", t + minutes(7));
  writeAt("Sales", 8, 3, t + minutes(8), 22);
  const std::string a0 = snapshotNow("a0");
  backUpSales("log", t + minutes(10));
  rollBack({"--version", versionOf(d)});
  writeAt("Sales", 20, 3, t + minutes(13), 23);
  const std::string a1 = snapshotNow("a1");
  backUpSales("log", t + minutes(15));
  writeAt("Sales", 0, 40, t + minutes(20), 24);

  expectRestoresTo({"--pitr", at(t + minutes(9))}, a0);
  expectRestoresTo({"--pitr", at(t + minutes(14))}, a1);
  expectRestoresTo({}, a1);
  EXPECT_TRUE(stagedFiles().empty());
}

TEST_F(SqlPointInTimeE2e, ATimeBeforeARollBackMadeByAPointInTimeIsRestoredAlongTheLineItLiesOn) {
  const SystemTime t = kT0;
  addDatabase("Sales", 40);
  backUpSales("full", t + minutes(5));
  writeAt("Sales", 1, 3, t + minutes(6), 31);
  const std::string a0 = snapshotNow("a0");
  backUpSales("log", t + minutes(8));
  writeAt("Sales", 8, 3, t + minutes(9), 32);
  const std::string a1 = snapshotNow("a1");
  backUpSales("log", t + minutes(11));
  // Back to a time between the two logs.
  rollBack({"--pitr", at(t + minutes(8) + seconds(30))});
  ASSERT_TRUE(salesEquals(a0));
  writeAt("Sales", 20, 3, t + minutes(13), 33);
  const std::string a2 = snapshotNow("a2");
  backUpSales("log", t + minutes(15));
  writeAt("Sales", 0, 40, t + minutes(20), 34);

  expectRestoresTo({"--pitr", at(t + minutes(7))}, a0);
  expectRestoresTo({"--pitr", at(t + minutes(10))}, a1);
  expectRestoresTo({"--pitr", at(t + minutes(14))}, a2);
  expectRestoresTo({}, a2);
  EXPECT_TRUE(stagedFiles().empty());
}

// A roll-back to a time inside a log: the next log run takes a full (the
// log's later part is on the abandoned line); the log after that full spans
// the fork. Times on the old line, on the new one after its full, and the
// stretch between (no stored backup of the new line holds it) are each
// restored or refused for what they are.
TEST_F(SqlPointInTimeE2e, TimesAroundARollBackToATimeInsideALogRestoreOrAreRefusedForWhatTheyAre) {
  const SystemTime t = kT0;
  addDatabase("Sales", 40);
  backUpSales("full", t + minutes(5));
  writeAt("Sales", 1, 3, t + minutes(6), 41);
  const std::string a0 = snapshotNow("a0");
  writeAt("Sales", 8, 3, t + minutes(8), 42);
  const std::string a1 = snapshotNow("a1");
  backUpSales("log", t + minutes(10));
  rollBack({"--pitr", at(t + minutes(7))});
  ASSERT_TRUE(salesEquals(a0));
  writeAt("Sales", 20, 3, t + minutes(13), 43);
  const std::string f2 = backUpSales("log", t + minutes(15));
  ASSERT_EQ(elementOf(f2).value("backup_type", ""), "full")
      << "the log's later part is on the abandoned line: the run takes a full";
  writeAt("Sales", 24, 3, t + minutes(16), 44);
  const std::string a2 = snapshotNow("a2");
  backUpSales("log", t + minutes(18));
  writeAt("Sales", 0, 40, t + minutes(20), 45);

  expectRestoresTo({"--pitr", at(t + minutes(7))}, a0);
  expectRestoresTo({"--pitr", at(t + minutes(9))}, a1);
  expectRestoresTo({"--pitr", at(t + minutes(17))}, a2);
  expectRestoresTo({}, a2);
  // Between them the database held the roll-back's point inside the old
  // log and a write after it, which no stored chain reaches: refused.
  expectRefused({"--pitr", at(t + minutes(14))},
                "no stored full on the line of this restore point finished at or before 2026-03-02T10:14:00 (server "
                "time), and no stored log of the line a restore left to start it reaches that time");
  EXPECT_TRUE(stagedFiles().empty());
}

// Two roll-backs: the first to the full, the second to the log before it. A
// time inside the first log after the first roll-back lies on that log's
// line, which the second roll-back left: a line's first log covers every
// time from its roll-back to its end. Before, the default restore followed
// the second roll-back's line instead and brought back the state at the log
// before it, exit 0, noting that no stored backup held the line.
TEST_F(SqlPointInTimeE2e, ATimeInsideTheFirstLogOfALineTheNextRollBackLeftIsRestoredAlongIt) {
  const SystemTime t = kT0;
  addDatabase("Sales", 40);
  const std::string full = backUpSales("full", t + minutes(5));
  writeAt("Sales", 1, 3, t + minutes(6), 101);
  const std::string l1 = backUpSales("log", t + minutes(8));
  clockAt(t + minutes(9));
  rollBack({"--version", versionOf(full)});
  writeAt("Sales", 10, 3, t + minutes(10), 102);
  const std::string inside = snapshotNow("inside");
  writeAt("Sales", 14, 3, t + minutes(11), 103);
  const std::string l2 = backUpSales("log", t + minutes(12));
  clockAt(t + minutes(13));
  rollBack({"--version", versionOf(l1)});
  writeAt("Sales", 20, 3, t + minutes(14), 104);
  const std::string atL3 = snapshotNow("l3");
  backUpSales("log", t + minutes(16));
  writeAt("Sales", 0, 40, t + minutes(20), 105);

  const std::string time = at(t + minutes(10) + seconds(30));
  expectRestoresTo({"--pitr", time}, inside);
  expectRestoresTo({"--version", versionOf(l2), "--pitr", time}, inside);
  expectRestoresTo({}, atL3);
  EXPECT_TRUE(stagedFiles().empty());
}

// A log taken under a clock ten minutes fast, then a roll-back to the log
// before it and logs on the new line. The fast log's date lies after the
// first backup of the line that left its own, which cannot be: two lines are
// never live at once. Before, a time on the new line before its first log
// was restored along the old line up to the fast log, with ✓. Now the time,
// whose line rests on that date, is refused naming the log; a time the new
// line's own backups place is restored along it.
TEST_F(SqlPointInTimeE2e, ATimeWhoseLineRestsOnALogDatedAfterTheLineThatLeftItIsRefusedNamingIt) {
  const SystemTime t = kT0;
  addDatabase("Sales", 40);
  backUpSales("full", t + minutes(5));
  writeAt("Sales", 1, 3, t + minutes(6), 111);
  const std::string p2 = backUpSales("log", t + minutes(8));
  writeAt("Sales", 8, 3, t + minutes(9), 112);
  // Taken at 10:11 while the clock said 10:21.
  const std::string fast = backUpSalesUnderClock("log", t + minutes(21), minutes(10));
  clockAt(t + minutes(12));
  rollBack({"--version", versionOf(p2)});
  writeAt("Sales", 20, 3, t + minutes(13), 113);
  backUpSales("log", t + minutes(15));
  writeAt("Sales", 24, 3, t + minutes(16), 114);
  const std::string at16 = snapshotNow("16");
  const std::string p5 = backUpSales("log", t + minutes(18));
  const std::string atP5 = snapshotNow("p5");
  writeAt("Sales", 0, 40, t + minutes(25), 115);

  expectRefused({"--pitr", at(t + minutes(14))}, "version " + versionOf(fast) + " (log, dated ");
  expectRefused({"--pitr", at(t + minutes(10))}, "version " + versionOf(fast) + " (log, dated ");
  expectRestoresTo({"--pitr", at(t + minutes(17))}, at16);
  expectRestoresTo({}, atP5);
}

// A roll-back, then a full (the user's own, or the one a differential run
// takes because its base is on the abandoned line), then a log: the log
// spans the fork point and restores on that full. Every point the listing
// shows restores equal to the database when it was taken.
class SqlFullAfterRollBack : public SqlPointInTimeE2e, public ::testing::WithParamInterface<const char*> {};

TEST_P(SqlFullAfterRollBack, ALogAfterItRestoresOnThatFullAndEveryListedPointRestores) {
  const SystemTime t = kT0;
  addDatabase("Sales", 40);
  std::vector<std::pair<std::string, std::string>> points;  // manifest key, snapshot at its backup
  const std::string atF1 = snapshotNow("f1");
  const std::string f1 = backUpSales("full", t + minutes(5));
  points.emplace_back(f1, atF1);
  writeAt("Sales", 1, 3, t + minutes(6), 51);
  const std::string atL1 = snapshotNow("l1");
  points.emplace_back(backUpSales("log", t + minutes(8)), atL1);
  rollBack({"--version", versionOf(f1)});
  writeAt("Sales", 10, 3, t + minutes(12), 52);
  const std::string atF2 = snapshotNow("f2");
  const std::string f2 = backUpSales(GetParam(), t + minutes(14));
  ASSERT_EQ(elementOf(f2).value("backup_type", ""), "full");
  points.emplace_back(f2, atF2);
  writeAt("Sales", 20, 3, t + minutes(16), 53);
  const std::string atL = snapshotNow("l");
  const std::string l = backUpSales("log", t + minutes(18));
  ASSERT_EQ(elementOf(l).value("backup_type", ""), "log");
  ASSERT_NE(elementOf(l).value("first_recovery_fork_guid", ""), elementOf(l).value("last_recovery_fork_guid", ""));
  points.emplace_back(l, atL);
  writeAt("Sales", 0, 40, t + minutes(20), 54);

  const clitest::CliRun list = cli({"restore", "list", kSetName});
  ASSERT_EQ(list.exitCode, 0) << lines(list);
  for (const auto& [key, snapshot] : points) {
    EXPECT_NE(list.out.find(versionOf(key)), std::string::npos) << list.out;
    expectRestoresTo({"--version", versionOf(key)}, snapshot);
  }
  expectRestoresTo({}, atL);
  expectRestoresTo({"--pitr", at(t + minutes(17))}, atL);
  expectRestoresTo({"--pitr", at(t + minutes(7))}, atL1);
  EXPECT_TRUE(stagedFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(TakenBy, SqlFullAfterRollBack, ::testing::Values("full", "differential"),
                         [](const auto& info) {
                           return std::string(info.param) == "full" ? "TheUser" : "ADifferentialRun";
                         });

// The whole chain is checked against the server's rules (LSNs and recovery
// forks) before the first RESTORE: a chain whose log claims to leave its
// fork after the full it would follow ends is refused with the live
// database untouched.
TEST_F(SqlPointInTimeE2e, AChainTheServerWouldRefuseIsRefusedBeforeAnyRestore) {
  const SystemTime t = kT0;
  addDatabase("Sales", 40);
  const std::string f1 = backUpSales("full", t + minutes(5));
  writeAt("Sales", 1, 3, t + minutes(6), 61);
  backUpSales("log", t + minutes(8));
  rollBack({"--version", versionOf(f1)});
  writeAt("Sales", 10, 3, t + minutes(12), 62);
  const std::string f2 = backUpSales("full", t + minutes(14));
  writeAt("Sales", 20, 3, t + minutes(16), 63);
  const std::string l = backUpSales("log", t + minutes(18));
  writeAt("Sales", 0, 40, t + minutes(20), 64);
  Json element = elementOf(l);
  element["fork_point_lsn"] = std::to_string(std::stoull(elementOf(f2).value("last_lsn", "0")) + 1);
  putElement(l, element);

  expectRefused({"--version", versionOf(l)}, "recovery path");
}

// Times are placed by the order SQL Server took its backups (their LSNs),
// not by the clocks that dated them. Around a backup dated out of that order
// (a clock set back or forward) a time is refused naming the point; away
// from it, the chain's STOPAT lands where the time truly falls.
TEST_F(SqlPointInTimeE2e, ATimeNearABackupDatedUnderAClockSetBackIsRefusedNamingIt) {
  const SystemTime t = kT0;
  addDatabase("Sales", 40);
  backUpSales("full", t + minutes(5));
  writeAt("Sales", 1, 3, t + minutes(8), 71);
  // A log at 10:10 taken while the clock said 10:00.
  const std::string back = backUpSalesUnderClock("log", t + minutes(0), minutes(-10));
  writeAt("Sales", 8, 3, t + minutes(13), 72);
  const std::string at13 = snapshotNow("13");
  backUpSales("log", t + minutes(15));
  writeAt("Sales", 12, 3, t + minutes(17), 73);
  backUpSales("log", t + minutes(20));
  writeAt("Sales", 0, 40, t + minutes(25), 74);

  const clitest::CliRun list = cli({"restore", "list", kSetName});
  EXPECT_NE(list.out.find(" †"), std::string::npos) << list.out;
  expectRefused({"--pitr", at(t + minutes(7))}, versionOf(back));
  expectRestoresTo({"--pitr", at(t + minutes(16))}, at13);
}

TEST_F(SqlPointInTimeE2e, ATimeNearAFullDatedUnderAClockSetBackIsRefusedNamingIt) {
  const SystemTime t = kT0;
  addDatabase("Sales", 40);
  backUpSales("full", t + minutes(5));
  writeAt("Sales", 1, 3, t + minutes(8), 81);
  backUpSales("log", t + minutes(10));
  writeAt("Sales", 8, 3, t + minutes(12), 82);
  // A full at 10:14 taken while the clock said 10:04.
  const std::string back = backUpSalesUnderClock("full", t + minutes(4), minutes(-10));
  writeAt("Sales", 12, 3, t + minutes(16), 83);
  const std::string at16 = snapshotNow("16");
  backUpSales("log", t + minutes(18));
  writeAt("Sales", 16, 3, t + minutes(21), 84);
  backUpSales("log", t + minutes(23));
  writeAt("Sales", 0, 40, t + minutes(25), 85);

  expectRefused({"--pitr", at(t + minutes(11))}, versionOf(back));
  expectRestoresTo({"--pitr", at(t + minutes(19))}, at16);
}

TEST_F(SqlPointInTimeE2e, ATimeNearALogDatedUnderAClockSetForwardIsRefusedNamingIt) {
  const SystemTime t = kT0;
  addDatabase("Sales", 40);
  backUpSales("full", t + minutes(5));
  writeAt("Sales", 1, 3, t + minutes(8), 91);
  // A log at 10:10 taken while the clock said 10:20.
  const std::string forward = backUpSalesUnderClock("log", t + minutes(20), minutes(10));
  writeAt("Sales", 8, 3, t + minutes(13), 92);
  backUpSales("log", t + minutes(15));
  writeAt("Sales", 12, 3, t + minutes(17), 93);
  backUpSales("log", t + minutes(22));
  writeAt("Sales", 16, 3, t + minutes(24), 94);
  const std::string at24 = snapshotNow("24");
  backUpSales("log", t + minutes(26));
  writeAt("Sales", 0, 40, t + minutes(30), 95);

  expectRefused({"--pitr", at(t + minutes(14))}, versionOf(forward));
  expectRestoresTo({"--pitr", at(t + minutes(25))}, at24);
}

}  // namespace
}  // namespace corvane::sql_testing
