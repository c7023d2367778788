// SqlRestoreRunner: stop times in every form the command line reads, file
// moves, an altered chunk and a cancellation, against the srvsim stand-in.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "common/errors.h"
#include "models/iso_time.h"
#include "pack/pack_reader.h"
#include "services/sql/sql_restore_test_fixture.h"

namespace corvane::sql_testing {
namespace {

using std::chrono::minutes;

// Sets TZ for the test's scope (local times are read through it).
class ScopedTimeZone {
 public:
  // The old value is copied into a string before setenv runs, because the pointer getenv returned
  // may not outlive the change. tzset then makes the C library's local time follow the new zone.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts the old zone back, or removes TZ altogether when there was none, so that later tests in
  // the process read local time as before.
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Holds nothing when TZ was unset, which is different from a TZ set to an empty string.
  std::optional<std::string> old_;
};

// Builds one chain of full, log, differential and log, then restores it to several moments. A
// digest taken between two writes is the expected state for a stop time between them, so landing
// too early or too late shows up as different data.
TEST_F(SqlRestoreTest, StopTimesInEveryFormLandOnTheSameServerMoment) {
  // The server runs two hours east of UTC; this machine three hours east.
  srvsim::SqlInstanceStore(root(), "MSSQLSERVER").update([](srvsim::SimInstance& in) { in.timeZoneMinutes = 120; });
  // POSIX writes the offset with its sign reversed, so "XST-3" is three hours east of UTC: 13:12
  // here is 10:12Z, which is 12:12 on the server.
  ScopedTimeZone tz("XST-3");
  addDatabase("Sales", 40);
  const Json meta = setOf({"Sales"}, "full");
  // The clock is set before the run, so the backup's times follow the scenario and not the real
  // time.
  auto backupAt = [&](SystemTime t, const std::string& type) {
    clockAt(t);
    return run(makeSet(setOf({"Sales"}, type))).manifestKey;
  };
  // Filled in run order: 0 the full, 1 the first log, 2 the differential, 3 the last log.
  // Case::version is an index into it.
  std::vector<std::string> keys;
  writeAt("Sales", 0, 4, kT0 + minutes(1), 10);
  keys.push_back(backupAt(kT0 + minutes(5), "full"));          // 10:05Z
  writeAt("Sales", 4, 4, kT0 + minutes(11), 11);
  // Lies between the writes of 10:11Z and 10:13Z: a stop at 10:12Z must hold the first and not the
  // second, though the log of 10:15Z carries both.
  const std::string at1012 = digestOf("Sales");
  writeAt("Sales", 8, 4, kT0 + minutes(13), 12);
  keys.push_back(backupAt(kT0 + minutes(15), "log"));          // 10:15Z
  writeAt("Sales", 12, 4, kT0 + minutes(21), 13);
  keys.push_back(backupAt(kT0 + minutes(25), "differential"));  // 10:25Z
  writeAt("Sales", 16, 4, kT0 + minutes(31), 14);
  // The same arrangement after the differential: the write of 10:31Z belongs to this state, the
  // one of 10:33Z does not.
  const std::string at1032 = digestOf("Sales");
  writeAt("Sales", 20, 4, kT0 + minutes(33), 15);
  keys.push_back(backupAt(kT0 + minutes(35), "log"));          // 10:35Z
  // Overwrites all 40 pages after the last backup, so the live database matches neither expected
  // digest when the cases begin.
  writeAt("Sales", 0, 40, kT0 + minutes(50), 99);              // the source moves on

  struct Case {
    const char* name;
    std::string pitr;
    // Which of the keys to restore from; without a value the newest one is used.
    std::optional<int> version;
    bool british;
    std::string expectDigest;  // empty: refused
    std::string expect;        // the STOPAT literal, or the refusal
  };
  // Expected times are in server time, UTC plus two hours. In the last case the chosen point is
  // the differential of 10:25Z, so the log of 10:35Z is too late to be used although it covers
  // 10:26Z; the last usable log ends at 10:15Z, shown as 12:15.
  const std::vector<Case> cases{
      {"local time of this machine", "2026-03-02T13:12:00", {}, false, at1012, "STOPAT = '2026-03-02T12:12:00'"},
      {"UTC", "2026-03-02T10:12:00Z", {}, false, at1012, "STOPAT = '2026-03-02T12:12:00'"},
      {"offset +02:00", "2026-03-02T12:12:00+02:00", {}, false, at1012, "STOPAT = '2026-03-02T12:12:00'"},
      {"british login", "2026-03-02T10:12:00Z", {}, true, at1012, "STOPAT = '2026-03-02T12:12:00'"},
      {"over the differential", "2026-03-02T10:32:00Z", {}, false, at1032, "STOPAT = '2026-03-02T12:32:00'"},
      {"before the full", "2026-03-02T09:59:00Z", {}, false, "",
       "no stored full finished at or before 2026-03-02T11:59:00 (server time)"},
      {"past the last log", "2026-03-02T11:00:00Z", {}, false, "",
       "no stored log up to this restore point covers 2026-03-02T13:00:00 (server time); the last one ends "
       "2026-03-02T12:35:00"},
      {"final is a differential", "2026-03-02T10:26:00Z", 2, false, "",
       "no stored log up to this restore point covers 2026-03-02T12:26:00 (server time); the last one ends "
       "2026-03-02T12:15:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srvsim::SqlInstanceStore(root(), "MSSQLSERVER").update([&](srvsim::SimInstance& in) {
      // Set in every case, so the british one does not carry over to the next. That language reads
      // dates day first, but the form with "T" between date and time means the same moment under
      // either setting.
      for (auto& l : in.logins) l.language = c.british ? "british" : "us_english";
    });
    const std::string before = digestOf("Sales");
    // Statements pile up over the cases; counting from here keeps the RESTOREs of earlier cases
    // out of this one's checks.
    const std::size_t from = statements().size();
    // Only the first case gives no zone, and there the result depends on the TZ set above.
    const std::optional<IsoTime> parsed = IsoTime::parse(c.pitr);
    ASSERT_TRUE(parsed);
    SqlRestoreOptions o;
    o.replaceExisting = true;
    o.stopAt = parsed->time;
    const SqlRestoreResult r = restoreFrom(0, c.version ? keys[static_cast<std::size_t>(*c.version)] : keys.back(),
                                           meta, o);
    ASSERT_EQ(r.reports.size(), 1u);
    if (c.expectDigest.empty()) {
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.reports[0].error.value_or(""), c.expect);
      // Refusal has to come while the chain is planned: no RESTORE statement of any kind may have
      // been sent.
      EXPECT_EQ(countOf("RESTORE", from), 0);
      EXPECT_EQ(digestOf("Sales"), before);
    } else {
      EXPECT_TRUE(r.success) << r.reports[0].error.value_or("");
      // The stop falls inside a log in each accepted case: the one of 10:15Z for 10:12Z, and the
      // one of 10:35Z for 10:32Z.
      EXPECT_EQ(r.reports[0].backupType, "log");
      EXPECT_EQ(countOf(c.expect, from), 1);
      EXPECT_EQ(digestOf("Sales"), c.expectDigest);
      EXPECT_EQ(stateOf("Sales"), "ONLINE");
    }
    EXPECT_TRUE(leftovers().empty());
  }
}

// Restores one full backup again and again with different moves. The refused cases stand before
// the accepted one in the table, because each compares the database with the live digest taken
// before the loop, and a successful restore replaces that content.
TEST_F(SqlRestoreTest, FileMovesAreCheckedBeforeAnythingIsRestored) {
  addDatabase("Sales", 20);
  addDatabase("Hr", 8);
  const Json meta = setOf({"Sales"}, "full");
  const std::string key = run(makeSet(meta)).manifestKey;
  const std::string source = digestOf("Sales");
  // Makes the live content differ from the backup, so the digests tell a restore from an untouched
  // database.
  writePages("Sales", 0, 20, 77);
  const std::string live = digestOf("Sales");

  struct Case {
    const char* name;
    // Keyed by "database:logical file", with the wanted physical path as the value.
    std::map<std::string, std::string> moves;
    bool filelistFails;
    std::string expect;  // empty: restored
  };
  const std::vector<Case> cases{
      {"unknown logical name", {{"Sales:Nope", "D:\\SQLData\\nope.mdf"}}, false,
       "the backup holds no logical file \"Nope\" (known: Sales, Sales_log) — nothing was restored"},
      {"parent step", {{"Sales:Sales", "D:\\SQLData\\..\\x.mdf"}}, false,
       "move of \"Sales\" refused: contains parent-directory traversal (..\\ or ../) — nothing was restored"},
      {"relative path", {{"Sales:Sales", "SQLData\\x.mdf"}}, false,
       "move of \"Sales\" refused: does not match expected shape (absolute Windows path ending in .mdf/.ldf/.ndf) — "
       "nothing was restored"},
      {"FILELISTONLY fails", {{"Sales:Sales", "D:\\SQLData\\x.mdf"}}, true,
       "RESTORE FILELISTONLY failed, so the requested file moves cannot be checked: sqlcmd exit=1: Msg 3201 — "
       "nothing was restored"},
      {"MDF in capitals", {{"Sales:Sales", "D:\\SQLData\\moved\\SALES.MDF"}, {"Sales:Sales_log", "D:\\SQLData\\moved\\SALES_LOG.LDF"}},
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = statements().size();
    // Makes the server's file listing fail. Without the list the logical names cannot be checked,
    // so a well-formed path must be refused as well.
    if (c.filelistFails) setSqlKnob("sql_answer", Json{{"match", "FILELISTONLY"}, {"exit", 1}, {"stdout", "Msg 3201"}}, 1);
    SqlRestoreOptions o;
    o.replaceExisting = true;
    o.moves = c.moves;
    const SqlRestoreResult r = restoreFrom(0, key, meta, o);
    ASSERT_EQ(r.reports.size(), 1u);
    if (!c.expect.empty()) {
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.reports[0].error.value_or(""), c.expect);
      // Looks for RESTORE DATABASE and not just RESTORE, since RESTORE FILELISTONLY is a
      // legitimate part of checking the moves.
      EXPECT_EQ(countOf("RESTORE DATABASE", from), 0);
      EXPECT_EQ(digestOf("Sales"), live);
    } else {
      EXPECT_TRUE(r.success) << r.reports[0].error.value_or("");
      // Both files must move in a single statement, with the capitals of the requested paths kept.
      EXPECT_EQ(countOf("MOVE N'Sales' TO N'D:\\SQLData\\moved\\SALES.MDF', MOVE N'Sales_log' TO "
                        "N'D:\\SQLData\\moved\\SALES_LOG.LDF'", from),
                1);
      EXPECT_EQ(dataPath("Sales"), "D:\\SQLData\\moved\\SALES.MDF");
      EXPECT_EQ(digestOf("Sales"), source);
    }
    EXPECT_TRUE(leftovers().empty());
  }
  // A move onto another database's file is SQL Server's to refuse (Msg 1834).
  SqlRestoreOptions o;
  o.replaceExisting = true;
  // This path has the right shape and names a known logical file, so it passes the checks of the
  // table above; the conflict shows only when the server is asked to restore.
  o.moves = {{"Sales:Sales", dataPath("Hr")}};
  const SqlRestoreResult r = restoreFrom(0, key, meta, o);
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.reports[0].error.value_or("").find("Msg 1834"), std::string::npos) << r.reports[0].error.value_or("");
}

// Two databases, each a full and a log; the source changes afterwards.
class SqlRestoreFaultTest : public SqlRestoreTest {
 protected:
  // Backs up all the databases together, first as a full and then as a log, and returns the key of
  // the log run. Restoring from that key therefore needs both runs.
  std::string backUp(const std::vector<std::string>& dbs) {
    for (const std::string& db : dbs) addDatabase(db, 40);
    run(makeSet(setOf(dbs, "full")));
    for (std::size_t i = 0; i < dbs.size(); ++i) writePages(dbs[i], 5, 6, 30 + i);
    const std::string key = run(makeSet(setOf(dbs, "log"))).manifestKey;
    for (const std::string& db : dbs) {
      // Taken after the log backup and before the overwrite below; in any other order it would not
      // describe what the chain restores to.
      source_[db] = digestOf(db);
      writePages(db, 0, 40, 90);
      live_[db] = digestOf(db);
    }
    return key;
  }
  // By database name: source_ is the content a completed restore must bring back, live_ the
  // content a refused or cancelled one must leave in place.
  std::map<std::string, std::string> source_, live_;
};

TEST_F(SqlRestoreFaultTest, AnAlteredChunkFailsItsDatabaseAndLeavesTheLiveOneAlone) {
  const std::string key = backUp({"Sales", "Hr"});
  // Flip one byte inside the stored body of a chunk of Sales's log backup.
  const Json manifest = readManifest(0, key);
  std::string chunk;
  for (const Json& e : manifest["databases"]) {
    // The last chunk of the log's element, so the full before it in the chain stays readable.
    if (e["name"] == "Sales") chunk = e["chunk_hashes"].back().get<std::string>();
  }
  ASSERT_FALSE(chunk.empty());
  ChunkResolver catalog(backend(0), kSetId, kUser);
  catalog.loadCatalogForRestore(PackKeyTag::forRun(nullptr));
  const std::optional<ChunkPackLocation> at = catalog.locate(chunk);
  ASSERT_TRUE(at);
  // The file is edited directly, so the chunk's place is needed as offsets from the start of the
  // pack.
  const AbsoluteByteRange range = PackBodyReader::absoluteRangeFor(at->location);
  {
    // Opening for both reading and writing keeps the existing content. The enclosing block closes
    // the stream, which writes the change out before the restore reads the pack.
    std::fstream pack(scratch() / "dest0" / at->packKey, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(pack);
    pack.seekg(range.start + range.length / 2);
    char b = 0;
    pack.read(&b, 1);
    // XOR with a nonzero value changes the byte whatever it was.
    b = static_cast<char>(b ^ 0x5a);
    // The read moved the position on by one, and a file stream needs a seek between reading and
    // writing.
    pack.seekp(range.start + range.length / 2);
    pack.write(&b, 1);
  }
  SqlRestoreOptions o;
  o.replaceExisting = true;
  const SqlRestoreResult r = restoreFrom(0, key, setOf({"Sales", "Hr"}, "log"), o);
  EXPECT_FALSE(r.success);
  ASSERT_EQ(r.reports.size(), 2u);
  const std::string error = r.reports[0].error.value_or("");
  // A match at position 0 makes this a prefix check. Entries count from 0, so the full is entry 0
  // and the log entry 1.
  EXPECT_EQ(error.rfind("chain entry 1 (log) failed: IntegrityError: Chunk hash mismatch", 0), 0u) << error;
  // Named by its pack, as a file restore names it.
  EXPECT_NE(error.find(" (pack " + at->packKey + ")"), std::string::npos) << error;
  EXPECT_NE(error.find("— nothing was restored"), std::string::npos) << error;
  // The full is intact and comes first, yet it must not be restored: the whole chain has to be
  // checked before the first statement that replaces the database.
  EXPECT_EQ(countOf("RESTORE DATABASE [Sales]"), 0) << "the full was restored over the live database";
  EXPECT_EQ(digestOf("Sales"), live_["Sales"]);
  EXPECT_EQ(stateOf("Sales"), "ONLINE");
  // One database's failure fails the whole result but does not stop the next database from being
  // restored.
  EXPECT_TRUE(r.reports[1].ok) << r.reports[1].error.value_or("");
  EXPECT_EQ(digestOf("Hr"), source_["Hr"]);
  EXPECT_TRUE(leftovers().empty());
}

// Cancels from the progress callback as soon as B is reported, when A is complete and C has not
// begun.
TEST_F(SqlRestoreFaultTest, CancellingDuringTheSecondOfThreeDatabasesKeepsTheFirstAndCleansUp) {
  const std::string key = backUp({"A", "B", "C"});
  CancellationToken token;
  std::vector<std::string> seen;
  SqlRestoreOptions o;
  o.replaceExisting = true;
  EXPECT_THROW(restoreFrom(0, key, setOf({"A", "B", "C"}, "log"), o, token,
                           [&](const SqlRestoreProgress& p) {
                             seen.push_back(p.database);
                             if (p.database == "B") token.cancel();
                           }),
               BackupCancelledException);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "C"), 0);
  // The call throws and so returns no result; the report of the finished database is read from
  // here instead.
  ASSERT_EQ(finishedBeforeCancel_.size(), 1u);
  EXPECT_EQ(finishedBeforeCancel_[0].name, "A");
  EXPECT_TRUE(finishedBeforeCancel_[0].ok);
  EXPECT_EQ(digestOf("A"), source_["A"]);
  EXPECT_EQ(stateOf("A"), "ONLINE");
  // B was already in progress, but the cancellation must take effect before its live content is
  // replaced.
  EXPECT_EQ(countOf("RESTORE DATABASE [B]") + countOf("RESTORE DATABASE [C]"), 0);
  EXPECT_EQ(digestOf("B"), live_["B"]);
  EXPECT_EQ(stateOf("B"), "ONLINE");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SqlRestoreFaultTest, AMissingPackIsRefusedBeforeAnyRestore) {
  const std::string key = backUp({"Sales"});
  // The log run's pack is gone (a failed upload, a damaged destination).
  std::vector<std::string> packs = packKeys(0);
  // One pack per run is expected, and the last key in sorted order is taken as the log run's. The
  // error below confirms the choice by naming entry 1 (log).
  std::sort(packs.begin(), packs.end());
  ASSERT_EQ(packs.size(), 2u);
  backend(0)->remove(packs.back());
  SqlRestoreOptions o;
  o.replaceExisting = true;
  const SqlRestoreResult r = restoreFrom(0, key, setOf({"Sales"}, "log"), o);
  EXPECT_FALSE(r.success);
  const std::string error = r.reports.at(0).error.value_or("");
  EXPECT_EQ(error.rfind("chain entry 1 (log) failed: Missing chunk in pack catalog: ", 0), 0u) << error;
  EXPECT_NE(error.find(" — nothing was restored"), std::string::npos) << error;
  // Even the file listing is ruled out here, because the missing chunk is found before the server
  // is asked anything about the backup.
  EXPECT_EQ(countOf("RESTORE"), 0);
  EXPECT_EQ(digestOf("Sales"), live_["Sales"]);
}

TEST_F(SqlRestoreFaultTest, TheVaultsSqlLoginIsUsedWhenOneIsStored) {
  const std::string key = backUp({"Sales"});
  ASSERT_TRUE(vault().saveCredential(SqlCredential{kSqlLogin, kSqlPassword, std::chrono::system_clock::now(), {}},
                                     "sql:SRV01"));
  SqlRestoreOptions o;
  o.replaceExisting = true;
  const SqlRestoreResult r = restoreFrom(0, key, setOf({"Sales"}, "log"), o);
  EXPECT_TRUE(r.success) << r.reports.at(0).error.value_or("");
  EXPECT_EQ(digestOf("Sales"), source_["Sales"]);
  int restores = 0;
  for (const winsim::Json& j : journal()) {
    // Keeps the sqlcmd calls whose arguments hold a RESTORE, leaving out the backups and other
    // tools in the same journal.
    if (j.value("tool", "") != "sqlcmd" || j["argv"].dump().find("RESTORE") == std::string::npos) continue;
    ++restores;
    const std::vector<std::string> argv = j["argv"].get<std::vector<std::string>>();
    // With sqlcmd, -U names a SQL login and -E asks for the Windows account, so the first must be
    // there and the second must not.
    EXPECT_NE(std::find(argv.begin(), argv.end(), "-U"), argv.end());
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "-E"), argv.end());
    // sqlcmd takes the password from this environment variable, which keeps it off the command
    // line. The next check searches the entire journal entry for it, not just the arguments.
    EXPECT_TRUE(j["secret_env"].contains("SQLCMDPASSWORD")) << j.dump();
    EXPECT_EQ(j.dump().find(kSqlPassword), std::string::npos) << "the password travelled in clear";
  }
  // One for the full and one for the log; the count also proves that the loop's checks ran.
  EXPECT_EQ(restores, 2);
}

}  // namespace
}  // namespace corvane::sql_testing
