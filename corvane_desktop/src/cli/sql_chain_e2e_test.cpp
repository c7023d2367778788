// SQL Server chains through the real executable's `restore run`, against
// srvsim, where an unlucky machine or a user's own actions leave the stored
// backups in an order their times do not tell: a roll-back to an older full,
// a clock set back, a damaged differential, a point in time between two logs.
// Each restore must bring the database to the state asked for, or say in
// plain words what it did instead.

#include <gtest/gtest.h>

#include "cli/sql_restore_cli_test_fixture.h"
#include "common/time_format.h"
#include "models/iso_time.h"
#include "services/catalog/restore_point_order.h"
#include "services/housekeeping/store_keys.h"

namespace corvane::sql_testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class SqlChainE2e : public SqlRestoreCliTest {
 protected:
  // One run of the backup runner over `databases` at the simulated moment `at`.
  RunnerResult backUpDbs(const std::string& type, SystemTime at, const std::vector<std::string>& databases) {
    clockAt(at);
    SqlBackupRunner runner(set(setOf(databases, type)), userId_, {SqlBackupDestination{"Local PC", backend(0)}}, 4,
                           options());
    auto outcomes = runner.runAll({}, std::nullopt);
    if (outcomes[0].error) std::rethrow_exception(outcomes[0].error);
    EXPECT_TRUE(outcomes[0].result->success) << outcomes[0].result->errorMessage.value_or("");
    return *outcomes[0].result;
  }
  // The user restores one restore point in place (what a roll-back is).
  void restoreInPlace(const std::string& key) {
    SqlRestoreOptions o;
    o.replaceExisting = true;
    o.keys = keys_.get();
    o.vault = &vault();
    o.hostFs = hostFs();
    SqlRestoreRunner runner(backend(0), set(setOf({"Sales"}, "full")), userId_, key, o);
    const SqlRestoreResult r = runner.restore();
    ASSERT_TRUE(r.success) << (r.reports.empty() ? "" : r.reports[0].error.value_or(""));
  }
  Json manifestAt(const std::string& key) {
    std::optional<Bytes> raw = backend(0)->get(key);
    if (!raw) throw std::runtime_error("no manifest " + key);
    return Json::parse(raw->begin(), raw->end());
  }
  // `restore run --version` of the point stored under `key`.
  static std::string versionOf(const std::string& key) { return std::to_string(*runNumberOfManifestKey(key)); }
  std::string restoreLines(const clitest::CliRun& run) { return run.out + run.err; }
  // `restore run --replace` with `extra` arguments; the database afterwards.
  std::string restoredWith(const std::vector<std::string>& extra, const std::string& db = "Sales") {
    std::vector<std::string> args{"restore", "run", kSetName, "--replace"};
    args.insert(args.end(), extra.begin(), extra.end());
    const clitest::CliRun run = cli(args);
    EXPECT_EQ(run.exitCode, 0) << restoreLines(run);
    EXPECT_EQ(stateOf(db), "ONLINE");
    return digestOf(db);
  }
  // The user rolls the database back to an earlier restore point, as the
  // command line lets them.
  void rollBackTo(const std::string& key) {
    const clitest::CliRun run = cli({"restore", "run", kSetName, "--replace", "--version", versionOf(key)});
    ASSERT_EQ(run.exitCode, 0) << restoreLines(run);
  }
};

// A differential of the line a roll-back abandoned shares its full with the
// live line's log, and its LSNs fall inside the log's reach: only the
// recovery forks tell that it must not be applied.
TEST_F(SqlChainE2e, ADifferentialOfTheLineARollBackAbandonedIsNeverApplied) {
  addDatabase("Sales", 40);
  writeAt("Sales", 0, 4, kT0 + minutes(1), 11);
  const std::string full = backUpDbs("full", kT0 + minutes(5), {"Sales"}).manifestKey;
  writeAt("Sales", 4, 6, kT0 + minutes(6), 12);
  const std::string diff = backUpDbs("differential", kT0 + minutes(10), {"Sales"}).manifestKey;
  const std::string atDiff = digestOf("Sales");
  rollBackTo(full);
  writeAt("Sales", 20, 5, kT0 + minutes(16), 13);
  const std::string log = backUpDbs("log", kT0 + minutes(20), {"Sales"}).manifestKey;
  const std::string atLog = digestOf("Sales");
  const Json logElement = manifestAt(log)["databases"][0];
  EXPECT_NE(logElement.value("first_recovery_fork_guid", ""), logElement.value("last_recovery_fork_guid", ""))
      << "the first log after the roll-back spans the old fork and the new: " << logElement.dump();
  EXPECT_EQ(logElement.value("fork_point_lsn", ""), manifestAt(full)["databases"][0]["last_lsn"]);
  writeAt("Sales", 0, 40, kT0 + minutes(30), 14);

  EXPECT_EQ(restoredWith({}), atLog) << "the default restore";
  EXPECT_EQ(restoredWith({"--version", versionOf(log)}), atLog);
  EXPECT_EQ(restoredWith({"--pitr", winsim::isoTime(kT0 + minutes(18))}), atLog);
  EXPECT_EQ(restoredWith({"--version", versionOf(diff)}), atDiff) << "the abandoned line stays restorable by itself";
  EXPECT_TRUE(stagedFiles().empty());
}

// A roll-back to a point inside a log leaves that log's later part on the
// abandoned line: the next log run cannot lean on it, so it takes a full,
// and the default restore brings back what the database then held.
TEST_F(SqlChainE2e, ALogRunAfterARollBackToAPointInsideALogTakesAFull) {
  addDatabase("Sales", 40);
  backUpDbs("full", kT0 + minutes(5), {"Sales"});
  writeAt("Sales", 2, 4, kT0 + minutes(6), 51);
  writeAt("Sales", 8, 4, kT0 + minutes(8), 52);
  backUpDbs("log", kT0 + minutes(10), {"Sales"});
  const std::string atSeven = snapshotDigest("Sales", kT0 + minutes(7));
  EXPECT_EQ(restoredWith({"--pitr", winsim::isoTime(kT0 + minutes(7))}), atSeven);
  writeAt("Sales", 20, 5, kT0 + minutes(16), 53);
  // The log run, as the user starts it, says why it took a full.
  db_->saveBackupSet(set(setOf({"Sales"}, "log")));
  clockAt(kT0 + minutes(20));
  const clitest::CliRun run = cli({"backup", "start", kSetName});
  ASSERT_EQ(run.exitCode, 0) << restoreLines(run);
  EXPECT_NE(run.out.find("⚠ Sales: took a full backup instead of a log because Local PC"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" lacks the backup it depends on (first_lsn="), std::string::npos)
      << run.out;
  std::string newest;
  for (const std::string& key : backend(0)->list("users/" + userId_ + "/sets/" + kSetId + "/manifests/")) {
    if (key.ends_with(".json") && key > newest) newest = key;
  }
  ASSERT_FALSE(newest.empty());
  EXPECT_EQ(manifestAt(newest)["databases"][0]["backup_type"], "full")
      << "a log on the new line would need the abandoned log's later part";
  const std::string atRun = digestOf("Sales");
  writeAt("Sales", 0, 40, kT0 + minutes(30), 54);
  EXPECT_EQ(restoredWith({}), atRun);
}

// Two roll-backs leave two logs that continue the full by their LSNs; the
// chain of the newest takes the one on its own recovery path, not the one
// that reaches furthest. The same with fulls taken between the roll-backs.
TEST_F(SqlChainE2e, ALogAfterTwoRollBacksFollowsItsOwnRecoveryPath) {
  for (const bool fullsBetween : {false, true}) {
    SCOPED_TRACE(fullsBetween ? "with fulls between the roll-backs" : "logs only");
    const std::string db = fullsBetween ? "Hr" : "Sales";
    const SystemTime t = kT0 + (fullsBetween ? minutes(120) : minutes(0));
    addDatabase(db, 40);
    const std::string full = backUpDbs("full", t + minutes(5), {db}).manifestKey;
    writeAt(db, 2, 4, t + minutes(6), 21);
    const std::string log1 = backUpDbs("log", t + minutes(10), {db}).manifestKey;
    const std::string atLog1 = digestOf(db);
    if (fullsBetween) backUpDbs("full", t + minutes(11), {db});
    rollBackTo(full);
    writeAt(db, 10, 6, t + minutes(16), 22);
    const std::string log2 = backUpDbs("log", t + minutes(20), {db}).manifestKey;
    const std::string atLog2 = digestOf(db);
    if (fullsBetween) backUpDbs("full", t + minutes(21), {db});
    rollBackTo(log1);
    ASSERT_EQ(digestOf(db), atLog1);
    writeAt(db, 30, 5, t + minutes(26), 23);
    const std::string log3 = backUpDbs("log", t + minutes(30), {db}).manifestKey;
    const std::string atLog3 = digestOf(db);
    writeAt(db, 0, 40, t + minutes(40), 24);

    EXPECT_EQ(restoredWith({}, db), atLog3) << "the default restore";
    EXPECT_EQ(restoredWith({"--version", versionOf(log3)}, db), atLog3);
    EXPECT_EQ(restoredWith({"--pitr", winsim::isoTime(t + minutes(28))}, db), atLog3);
    EXPECT_EQ(restoredWith({"--version", versionOf(log2)}, db), atLog2);
    EXPECT_EQ(restoredWith({"--version", versionOf(log1)}, db), atLog1);
  }
  EXPECT_TRUE(stagedFiles().empty());
}

TEST_F(SqlChainE2e, ALogTakenAfterARollBackRestoresOnTheFullItWasTakenFrom) {
  addDatabase("Sales", 40);
  writeAt("Sales", 0, 4, kT0 + minutes(1), 11);
  const std::string f1 = backUpDbs("full", kT0 + minutes(5), {"Sales"}).manifestKey;
  writeAt("Sales", 4, 6, kT0 + minutes(6), 12);
  const std::string f2 = backUpDbs("full", kT0 + minutes(10), {"Sales"}).manifestKey;
  // The user rolls the database back to the first full, and work goes on.
  restoreInPlace(f1);
  writeAt("Sales", 20, 5, kT0 + minutes(16), 13);
  const std::string log = backUpDbs("log", kT0 + minutes(20), {"Sales"}).manifestKey;
  const std::string atLog = digestOf("Sales");
  const Json logElement = manifestAt(log)["databases"][0];
  ASSERT_EQ(logElement["database_backup_lsn"], manifestAt(f1)["databases"][0]["checkpoint_lsn"])
      << "the log names the first full as its base";
  writeAt("Sales", 0, 40, kT0 + minutes(30), 14);

  const std::size_t before = statements().size();
  clitest::CliRun run = cli({"restore", "run", kSetName, "--replace"});
  ASSERT_EQ(run.exitCode, 0) << restoreLines(run);
  EXPECT_NE(run.out.find("  Chain length:   2 manifest(s)\n"), std::string::npos) << run.out;
  EXPECT_EQ(digestOf("Sales"), atLog) << "the database equals its state at the log";
  EXPECT_EQ(countOf("RESTORE DATABASE [Sales]", before), 1);
  EXPECT_EQ(countOf("RESTORE LOG [Sales]", before), 1);

  // A full alone is one RESTORE, and the header counts what is restored.
  run = cli({"restore", "run", kSetName, "--replace", "--version", versionOf(f2)});
  ASSERT_EQ(run.exitCode, 0) << restoreLines(run);
  EXPECT_NE(run.out.find("  Chain length:   1 manifest(s)\n"), std::string::npos) << run.out;
  EXPECT_TRUE(stagedFiles().empty());
}

TEST_F(SqlChainE2e, ALogStoredUnderAClockSetBackStaysRestorable) {
  addDatabase("Sales", 32);
  const std::string full = backUpDbs("full", kT0 + minutes(5), {"Sales"}).manifestKey;
  writeAt("Sales", 3, 5, kT0 + minutes(11), 21);
  const std::string log = backUpDbs("log", kT0 + minutes(15), {"Sales"}).manifestKey;
  const std::string atLog = digestOf("Sales");
  writeAt("Sales", 0, 32, kT0 + minutes(30), 22);

  // What a clock ten minutes behind leaves: the log's restore point is named
  // and dated before the full it follows.
  Json m = manifestAt(log);
  const std::int64_t fullMs = *runStartOfKey(full, ".json");
  const std::string earlier = log.substr(0, log.rfind('/') + 1) + std::to_string(fullMs - 600000) + ".json";
  for (const char* field : {"started_at", "completed_at"}) {
    const std::optional<IsoTime> t = IsoTime::parse(manifestAt(full)[field].get<std::string>());
    m[field] = localIsoString(t->time - minutes(10));
  }
  m["run_number"] = fullMs - 600000;  // a run records the number it names its point by
  ASSERT_TRUE(backend(0)->put(earlier, toBytes(m.dump())));
  ASSERT_TRUE(backend(0)->remove(log));

  const clitest::CliRun run = cli({"restore", "run", kSetName, "--replace", "--version", versionOf(earlier)});
  ASSERT_EQ(run.exitCode, 0) << restoreLines(run);
  EXPECT_NE(run.out.find("  Chain length:   2 manifest(s)\n"), std::string::npos) << run.out;
  EXPECT_EQ(digestOf("Sales"), atLog);
}

// The newest point is the last backup the server took: a log whose run was
// named under a clock ten minutes back is listed as the oldest point, yet
// the default restore brings it back, and the listing marks it.
TEST_F(SqlChainE2e, ALogTakenUnderAClockSetBackIsTheDefaultRestore) {
  addDatabase("Sales", 32);
  const std::string full = backUpDbs("full", kT0 + minutes(5), {"Sales"}).manifestKey;
  writeAt("Sales", 3, 5, kT0 + minutes(8), 61);
  const std::string log1 = backUpDbs("log", kT0 + minutes(10), {"Sales"}).manifestKey;
  writeAt("Sales", 12, 5, kT0 + minutes(13), 62);
  const std::string log2 = backUpDbs("log", kT0 + minutes(15), {"Sales"}).manifestKey;
  const std::string atLog2 = digestOf("Sales");
  writeAt("Sales", 0, 32, kT0 + minutes(30), 63);

  Json m = manifestAt(log2);
  const std::int64_t fullMs = *runStartOfKey(full, ".json");
  const std::string setBack = log2.substr(0, log2.rfind('/') + 1) + std::to_string(fullMs - 600000) + ".json";
  for (const char* field : {"started_at", "completed_at"}) {
    const std::optional<IsoTime> t = IsoTime::parse(manifestAt(full)[field].get<std::string>());
    m[field] = localIsoString(t->time - minutes(10));
  }
  m["run_number"] = fullMs - 600000;  // a run records the number it names its point by
  ASSERT_TRUE(backend(0)->put(setBack, toBytes(m.dump())));
  ASSERT_TRUE(backend(0)->remove(log2));

  const clitest::CliRun list = cli({"restore", "list", kSetName});
  ASSERT_EQ(list.exitCode, 0) << restoreLines(list);
  auto rowOf = [&](const std::string& key) {
    const std::size_t at = list.out.find(versionOf(key) + " ");
    return at == std::string::npos ? std::string() : list.out.substr(at, list.out.find('\n', at) - at);
  };
  EXPECT_NE(rowOf(setBack).find(" †"), std::string::npos) << list.out;
  EXPECT_EQ(rowOf(log1).find(" †"), std::string::npos) << list.out;
  EXPECT_EQ(rowOf(full).find(" †"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  † 1 restore point(s) dated before a point whose backups they follow (a clock was set "
                          "back): the default restore takes the newest by the server's order (LSN), version " +
                          versionOf(setBack)),
            std::string::npos)
      << list.out;

  const clitest::CliRun run = cli({"restore", "run", kSetName, "--replace"});
  ASSERT_EQ(run.exitCode, 0) << restoreLines(run);
  EXPECT_NE(run.out.find("(ts=" + versionOf(setBack) + ")"), std::string::npos) << run.out;
  EXPECT_EQ(digestOf("Sales"), atLog2);
}

TEST_F(SqlChainE2e, APointInTimeJustAfterALogRestoresToThatLogOrSaysTheDatabaseIsLeftRestoring) {
  addDatabase("Sales", 40);
  backUpDbs("full", kT0 + minutes(5), {"Sales"});
  writeAt("Sales", 2, 3, kT0 + minutes(11), 31);
  backUpDbs("log", kT0 + minutes(15), {"Sales"});
  const std::string atFirstLog = digestOf("Sales");
  writeAt("Sales", 7, 3, kT0 + minutes(21), 32);
  backUpDbs("log", kT0 + minutes(25), {"Sales"});
  writeAt("Sales", 0, 40, kT0 + minutes(40), 33);

  // Half a minute after the first log: no transaction of the second log
  // precedes it, so the database then is what the first log leaves.
  const std::string stop = winsim::isoTime(kT0 + minutes(15) + seconds(30));
  clitest::CliRun run = cli({"restore", "run", kSetName, "--replace", "--pitr", stop});
  ASSERT_EQ(run.exitCode, 0) << restoreLines(run);
  EXPECT_EQ(digestOf("Sales"), atFirstLog);
  EXPECT_EQ(stateOf("Sales"), "ONLINE");
  EXPECT_NE(run.out.find("  ↳ Sales: restored up to the end of the log backup finished "), std::string::npos) << run.out;
  EXPECT_TRUE(stagedFiles().empty());

  // A log SQL Server refuses after the full went in WITH NORECOVERY: the user
  // reads that the database is RESTORING and what brings it back.
  setSqlKnob("sql_answer",
             Json{{"match", "RESTORE LOG [Sales]"},
                  {"exit", 1},
                  {"stdout", "Msg 4305, Level 16, State 1, Server SRV01, Line 1\nThe log in this backup set begins at "
                             "LSN 9, which is too recent to apply to the database.\nMsg 3013, Level 16, State 1, "
                             "Server SRV01, Line 1\nRESTORE LOG is terminating abnormally."}},
             1);
  run = cli({"restore", "run", kSetName, "--replace"});
  EXPECT_EQ(run.exitCode, 1) << restoreLines(run);
  EXPECT_NE(run.out.find("The log in this backup set begins at LSN 9, which is too recent to apply to the database. — "
                         "the database Sales is left RESTORING"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("run RESTORE DATABASE [Sales] WITH RECOVERY to bring it online"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Msg 3013"), std::string::npos) << run.out;
  EXPECT_TRUE(stagedFiles().empty());
}

TEST_F(SqlChainE2e, ADamagedDifferentialMakesTheNextLogRunTakeANewBaseThatRestores) {
  addDatabase("Sales", 40);
  addDatabase("Hr", 16);
  backUp("full", kT0 + minutes(5));
  writeAt("Sales", 2, 8, kT0 + minutes(8), 41);
  writeAt("Hr", 1, 2, kT0 + minutes(8), 42);
  const RunnerResult diff = backUp("differential", kT0 + minutes(10));
  // One byte flipped in the middle of the differential's pack.
  const std::string stem = diff.manifestKey.substr(diff.manifestKey.rfind('/') + 1);
  const fs::path pack = root() / "dest0" / "users" / userId_ / "sets" / kSetId / "packs" /
                        (stem.substr(0, stem.size() - 5) + ".pack");
  ASSERT_TRUE(fs::exists(pack)) << pack;
  clitest::flipMiddleByte(pack);
  // The restore that meets the damage is refused before anything changes,
  // and records it.
  const std::string live = digestOf("Sales");
  clitest::CliRun run = cli({"restore", "run", kSetName, "--replace"});
  EXPECT_EQ(run.exitCode, 1) << restoreLines(run);
  EXPECT_NE(run.out.find("nothing was restored"), std::string::npos) << run.out;
  EXPECT_EQ(digestOf("Sales"), live);

  // The next log run takes a differential on the sound full and says why.
  writeAt("Sales", 20, 4, kT0 + minutes(16), 43);
  writeAt("Hr", 8, 2, kT0 + minutes(16), 44);
  clockAt(kT0 + minutes(20));
  run = cli({"backup", "start", kSetName});
  ASSERT_EQ(run.exitCode, 0) << restoreLines(run);
  EXPECT_NE(run.out.find("⚠ "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("took a differential backup instead of a log because the stored differential backup it "
                         "builds on (LSN "),
            std::string::npos)
      << run.out;
  const std::map<std::string, std::string> atRun{{"Sales", digestOf("Sales")}, {"Hr", digestOf("Hr")}};
  writeAt("Sales", 0, 40, kT0 + minutes(30), 45);
  writeAt("Hr", 0, 16, kT0 + minutes(30), 46);

  // Its point restores.
  run = cli({"restore", "run", kSetName, "--replace"});
  ASSERT_EQ(run.exitCode, 0) << restoreLines(run);
  for (const auto& [db, digest] : atRun) EXPECT_EQ(digestOf(db), digest) << db;
  EXPECT_TRUE(stagedFiles().empty());
}

// A database dropped and made again under its name is a new database that
// SQL Server holds no full of. Before, every log run of the set failed ("BACKUP
// LOG cannot be performed because there is no current database backup") and
// the set never stored the database again. Now the run takes a full and says
// why, the next log builds on it, and the default restore brings back the new
// database, not the old one's last backup (whose LSNs run higher); the old
// database's point stays restorable by itself.
TEST_F(SqlChainE2e, ADatabaseMadeAgainIsBackedUpAgainFromAFull) {
  addDatabase("Sales", 40);
  backUpDbs("full", kT0 + minutes(5), {"Sales"});
  writeAt("Sales", 2, 20, kT0 + minutes(6), 91);
  const std::string oldLog = backUpDbs("log", kT0 + minutes(10), {"Sales"}).manifestKey;
  const std::string atOldLog = digestOf("Sales");
  const clitest::CliRun dropped = clitest::runProgram(srvsimBinary(), {"sql", "drop-db", "--db", "Sales"}, root() / "runs");
  ASSERT_EQ(dropped.exitCode, 0) << dropped.err;
  addDatabase("Sales", 16);
  writeAt("Sales", 1, 3, kT0 + minutes(16), 92);

  db_->saveBackupSet(set(setOf({"Sales"}, "log")));
  clockAt(kT0 + minutes(20));
  clitest::CliRun run = cli({"backup", "start", kSetName});
  ASSERT_EQ(run.exitCode, 0) << restoreLines(run);
  EXPECT_NE(run.out.find("⚠ Sales: took a full backup instead of a log because SQL Server holds no current full "
                         "backup of the database to base it on"),
            std::string::npos)
      << run.out;
  const std::size_t at = run.out.find("manifest: ");
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::string full = run.out.substr(at + 10, run.out.find_first_of(" \n", at + 10) - at - 10);
  EXPECT_EQ(manifestAt(full)["databases"][0]["backup_type"], "full");
  const std::string atFull = digestOf("Sales");

  writeAt("Sales", 6, 3, kT0 + minutes(21), 93);
  clockAt(kT0 + minutes(25));
  run = cli({"backup", "start", kSetName});
  ASSERT_EQ(run.exitCode, 0) << restoreLines(run);
  EXPECT_EQ(run.out.find("instead of a log"), std::string::npos) << run.out;
  const std::string atLog = digestOf("Sales");
  writeAt("Sales", 0, 16, kT0 + minutes(30), 94);

  EXPECT_EQ(restoredWith({}), atLog) << "the default restore: the database made again, at its log";
  EXPECT_EQ(restoredWith({"--version", versionOf(full)}), atFull);
  EXPECT_EQ(restoredWith({"--version", versionOf(oldLog)}), atOldLog) << "the dropped database's own point";
  EXPECT_TRUE(stagedFiles().empty());
}

// A byte of a log's pack flipped once: the restore that meets it reads the
// piece again, records it as damaged and promises no re-store (no later
// backup holds a past log's content). Once the byte reads right again (the
// damage was a one-off read error), the recorded copy is read again, its
// record removed, and the point restores.
TEST_F(SqlChainE2e, ACopyRecordedAsDamagedIsReadAgainAndItsRecordRemovedWhenItReadsWhole) {
  addDatabase("Sales", 40);
  addDatabase("Hr", 16);
  backUp("full", kT0 + minutes(5));
  writeAt("Sales", 2, 8, kT0 + minutes(8), 51);
  const RunnerResult log = backUp("log", kT0 + minutes(10));
  const std::string atLog = digestOf("Sales");
  writeAt("Sales", 0, 40, kT0 + minutes(20), 52);
  const std::string stem = log.manifestKey.substr(log.manifestKey.rfind('/') + 1);
  const fs::path packs = root() / "dest0" / "users" / userId_ / "sets" / kSetId / "packs";
  const fs::path pack = packs / (stem.substr(0, stem.size() - 5) + ".pack");
  ASSERT_TRUE(fs::exists(pack)) << pack;
  const auto damageRecords = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(packs)) {
      if (e.path().filename().string().find(".damaged-") != std::string::npos) found.push_back(e.path().string());
    }
    return found;
  };

  clitest::flipMiddleByte(pack);
  clitest::CliRun run = cli({"restore", "run", kSetName, "--replace"});
  EXPECT_EQ(run.exitCode, 1) << restoreLines(run);
  EXPECT_NE(run.out.find("recorded as damaged"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("stores this content again"), std::string::npos) << run.out;
  EXPECT_EQ(damageRecords().size(), 1u);

  clitest::flipMiddleByte(pack);
  run = cli({"restore", "run", kSetName, "--replace"});
  ASSERT_EQ(run.exitCode, 0) << restoreLines(run);
  EXPECT_EQ(digestOf("Sales"), atLog);
  EXPECT_TRUE(damageRecords().empty());
  EXPECT_TRUE(stagedFiles().empty());
}

}  // namespace
}  // namespace corvane::sql_testing
