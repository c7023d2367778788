// Settings, backup sets, jobs, schedule claims, the command queue and queued reports.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "services/database/local_db_test_fixture.h"

namespace corvane {
namespace {

using LocalDbOperationsTest = testing::LocalDbTest;

// Gives a local time in the text form that LocalDb writes and compares, so rows can be backdated
// by an exact amount.
std::string localText(std::chrono::seconds ago) {
  return IsoTime::local(IsoTime::localNow().time - ago).toIsoString();
}

// The parsed time is dereferenced unchecked, so `started` must be a valid ISO text.
BackupJob job(const std::string& id, const std::string& started, const std::string& status) {
  return BackupJob({.id = id, .backupSetId = "s", .backupSetName = "S", .jobType = "incremental", .status = status,
                    .startedAt = *IsoTime::parse(started)});
}

TEST_F(LocalDbOperationsTest, SettingsKeepEmptyTextsAndClearAuthKeepsTheRest) {
  LocalDb db;
  // A key that was never saved gives no value, which is different from the empty text saved next.
  EXPECT_FALSE(db.getSetting("never"));
  db.saveSetting("empty", "");
  EXPECT_EQ(db.getSetting("empty"), "");
  // Eight keys are filled: the five sign-in values that clearAuth must remove and three that must
  // survive it.
  for (const char* key : {"access_token", "refresh_token", "device_id", "device_key", "user_email",
                          "account_user_id", "user_name", "theme"})
    db.saveSetting(key, std::string("v-") + key);
  db.saveSetting("theme", "dark");  // replace
  db.clearAuth();
  auto s = db.loadSettings();
  EXPECT_FALSE(s.accessToken || s.refreshToken || s.deviceId || s.deviceKey || s.userEmail);
  EXPECT_EQ(s.accountUserId, "v-account_user_id");
  EXPECT_EQ(s.userName, "v-user_name");
  EXPECT_EQ(s.theme, "dark");
  // A value with quotes and SQL in it is stored as it is.
  db.saveSetting("k'; DROP TABLE settings; --", "x\"y'z");
  EXPECT_EQ(db.getSetting("k'; DROP TABLE settings; --"), "x\"y'z");
}

TEST_F(LocalDbOperationsTest, SetsComeBackByNameInByteOrderAndRoundTrip) {
  LocalDb db;
  // Saved as b, A, a, so insertion order cannot pass for sorted order. In bytes 'A' is 0x41, 'a'
  // is 0x61 and 'b' is 0x62.
  for (const char* name : {"b", "A", "a"}) db.saveBackupSet(BackupSet({.id = std::string("id-") + name, .name = name}));
  std::vector<std::string> names;
  for (const auto& s : db.getBackupSets()) names.push_back(s.name());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b"}));

  // Sets many optional fields to values other than their defaults, so a column dropped on save or
  // load changes the JSON compared below.
  BackupSet full({.id = "full", .name = "Full", .backupType = "hyperv", .typeMetadata = Json{{"vm", "web"}},
                  .includePaths = {"C:\\a", "D:\\b"}, .enabled = false, .scheduleTime = "01:15",
                  .scheduleDayOfWeek = 5, .lastRun = IsoTime::parse("2026-01-01T10:00:00.000Z"),
                  .destinations = {DestinationConfig(BackupDestination::networkPc, "\\\\nas\\b")},
                  .pausedUntil = IsoTime::parse("2026-02-01T00:00:00.000"), .bandwidthLimitKbps = 64});
  db.saveBackupSet(full);
  bool found = false;
  for (const auto& s : db.getBackupSets())
    if (s.id() == "full") {
      found = true;
      EXPECT_EQ(s.toJson(), full.toJson());
    }
  // Without this flag the test would pass if the set were missing, because the comparison in the
  // loop would never run.
  EXPECT_TRUE(found);
  db.deleteBackupSet("full");
  EXPECT_EQ(db.getBackupSets().size(), 3u);
}

TEST_F(LocalDbOperationsTest, AnUnreadableColumnLeavesItsSetListedAndNamed) {
  LocalDb db;
  db.saveBackupSet(BackupSet({.id = "good", .name = "Good"}));
  // What a set backs up cannot be guessed: that row is skipped and named.
  // Its run record can: that set stays listed without it.
  db.db().execute("INSERT INTO backup_sets (id, name, include_paths) VALUES ('bad1', 'Bad', 'not json')");
  // Columns left out take their schema defaults, so last_run is the only value in this row that
  // does not parse.
  db.db().execute("INSERT INTO backup_sets (id, name, last_run) VALUES ('bad2', 'Bad2', 'yesterday')");
  auto sets = db.getBackupSets();
  ASSERT_EQ(sets.size(), 2u);
  // "Bad2" sorts before "Good", and the skipped row takes no place in the list.
  EXPECT_EQ(sets[0].id(), "bad2");
  EXPECT_FALSE(sets[0].lastRun().has_value());
  const auto unreadable = db.unreadableSets();
  ASSERT_EQ(unreadable.size(), 2u);
  for (const auto& row : unreadable) {
    // Both rows are reported, but only the one with unreadable paths counts as skipped.
    EXPECT_EQ(row.skipped, row.id == "bad1") << row.id;
    EXPECT_FALSE(row.detail.empty());
  }
}

TEST_F(LocalDbOperationsTest, JobsNewestFirstWithLimitAndStatus) {
  LocalDb db;
  for (int i = 0; i < 60; ++i) {
    char started[32];
    // The loop index becomes the minute, 00 to 59, so a higher job number means a later start and
    // the expected order follows from the ids.
    std::snprintf(started, sizeof started, "2026-01-01T10:%02d:00.000", i);
    // Every third job is running: 0, 3, up to 57, which makes 20 of the 60.
    db.saveBackupJob(job("j" + std::to_string(i), started, i % 3 == 0 ? "running" : "completed"));
  }
  auto jobs = db.getBackupJobs();
  // With no arguments the limit is 50, so the newest 50 of the 60 come back, j59 down to j10.
  ASSERT_EQ(jobs.size(), 50u);
  EXPECT_EQ(jobs.front().id(), "j59");
  EXPECT_EQ(jobs.back().id(), "j10");
  auto running = db.getBackupJobs(100, "running");
  EXPECT_EQ(running.size(), 20u);
  for (const auto& j : running) EXPECT_EQ(j.status(), "running");
  // Replacing a row keeps one row per id.
  db.saveBackupJob(job("j59", "2026-01-01T10:59:00.000", "failed"));
  // The replaced job keeps its start time and so stays newest; the count of 60 on the next line
  // shows that no second row was added.
  EXPECT_EQ(db.getBackupJobs(1).front().status(), "failed");
  EXPECT_EQ(db.getBackupJobs(1000).size(), 60u);
}

TEST_F(LocalDbOperationsTest, ScheduleClaimsAndTheirCleanUp) {
  LocalDb db;
  EXPECT_TRUE(db.tryAcquireScheduleLock("s1", "gui-1", "daily-1"));
  // A claim is not re-entrant: even its own holder is refused, because the unique key covers only
  // the set and the schedule key, not who locked it.
  EXPECT_FALSE(db.tryAcquireScheduleLock("s1", "gui-1", "daily-1"));
  EXPECT_FALSE(db.tryAcquireScheduleLock("s1", "service-2", "daily-1"));
  EXPECT_TRUE(db.tryAcquireScheduleLock("s1", "service-2", "daily-2"));

  // Inserts directly because tryAcquireScheduleLock stamps the current time. The values follow the
  // table's column order: set, key, holder, time.
  auto insertClaim = [&](const std::string& key, const std::string& at) {
    db.db().execute("INSERT INTO scheduler_locks VALUES (?, ?, ?, ?)", {"old", key, "gui-1", at});
  };
  // The clean-up limit is 604800 seconds, so this claim is one second past it and must go.
  insertClaim("week-and-a-second", localText(std::chrono::seconds(604801)));
  insertClaim("six-days", localText(std::chrono::hours(24 * 6)));
  // A run lease dated long ago (a clock that was behind) is its holder's
  // until its process is gone: no clean-up by age takes it.
  insertClaim(kRunLeaseScheduleKey, localText(std::chrono::hours(24 * 400)));
  db.cleanScheduleLocks();
  auto keys = db.db().query("SELECT schedule_key FROM scheduler_locks WHERE backup_set_id = 'old' ORDER BY schedule_key");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]["schedule_key"], kRunLeaseScheduleKey);
  EXPECT_EQ(keys[1]["schedule_key"], "six-days");
}

TEST_F(LocalDbOperationsTest, AScheduleClaimRaisesOnABrokenDatabaseInsteadOfSayingTaken) {
  LocalDb db;
  // With the table gone the insert fails with an error that is not a constraint failure, so it
  // must be rethrown instead of returned as false.
  db.db().execute("DROP TABLE scheduler_locks");
  EXPECT_THROW(db.tryAcquireScheduleLock("s1", "gui-1", "daily-1"), DatabaseError);
}

TEST_F(LocalDbOperationsTest, ProcessesRacingForOneSlotGiveExactlyOneWinner) {
  // The file exists, as it does once the window has started; no connection
  // of this process is carried into the children.
  separateConnection().reset();
  constexpr int kProcesses = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code: 0 for winning the slot, 1 for finding it taken, 3
    // for an error. It leaves with _exit so that it never returns into the test runner or runs the
    // parent's exit handlers.
    if (pid == 0) {
      int code;
      try {
        // The child sets up its own factory, so its connection is opened after the fork; SQLite
        // connections must not be used across a fork.
        installDesktopDatabaseFactory();
        code = LocalDb().tryAcquireScheduleLock("s1", "service-" + std::to_string(::getpid()), "daily-7") ? 0 : 1;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child: %s\n", e.what());
        code = 3;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  int winners = 0, losers = 0;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal stops the test here. One that ended with code 3 counts as neither
    // winner nor loser, so the totals below would not add up.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) ++winners;
    else if (WEXITSTATUS(status) == 1) ++losers;
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(losers, kProcesses - 1);
}

TEST_F(LocalDbOperationsTest, CommandQueueParsesPayloadsAndKeepsPendingOnes) {
  LocalDb db;
  auto& d = db.db();
  // Creation times are given explicitly because the column default has a resolution of one second,
  // which would leave these rows tied.
  d.execute("INSERT INTO service_commands (command, payload, created_at) VALUES ('ping', NULL, '2026-01-01 00:00:01')");
  d.execute(R"(INSERT INTO service_commands (command, payload, created_at) VALUES ('run_backup', '{"set_id":"s1"}', '2026-01-01 00:00:02'))");
  d.execute("INSERT INTO service_commands (command, payload, created_at) VALUES ('a', '[1,2]', '2026-01-01 00:00:03')");
  d.execute("INSERT INTO service_commands (command, payload, created_at) VALUES ('b', 'nope', '2026-01-01 00:00:04')");
  // Inserted last but dated first, so it must lead the list if the order follows created_at and
  // not the id.
  d.execute("INSERT INTO service_commands (command, created_at) VALUES ('ancient', '2000-01-01 00:00:00')");
  auto pending = db.pendingCommands();
  ASSERT_EQ(pending.size(), 5u);
  EXPECT_EQ(pending[0]["command"], "ancient");
  // A NULL payload gets no parsed field at all, while the array and the invalid text below both
  // become an empty object.
  EXPECT_EQ(pending[1].find("payload_parsed"), pending[1].end());
  EXPECT_EQ(pending[2]["payload_parsed"]["set_id"], "s1");
  EXPECT_EQ(pending[3]["payload_parsed"], Json::object());
  EXPECT_EQ(pending[4]["payload_parsed"], Json::object());

  // From here on two of the five commands are processed: run_backup, and the one named 'a' with an
  // explicit failed status.
  db.markCommandProcessed(pending[2]["id"].get<std::int64_t>(), "ok");
  db.markCommandProcessed(pending[3]["id"].get<std::int64_t>(), "bad", "failed");
  auto row = d.query("SELECT * FROM service_commands WHERE id = ?", {pending[3]["id"]}).front();
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["result"], "bad");
  EXPECT_FALSE(row["processed_at"].get<std::string>().empty());
  // Age out one processed command; the ancient pending one stays.
  d.execute("UPDATE service_commands SET processed_at = ? WHERE id = ?",
            {localText(std::chrono::hours(24 * 8)), pending[2]["id"]});
  db.clearOldCommands();
  // Only the backdated command is deleted, leaving four rows. The failed one was processed moments
  // ago and stays, so three of the four are pending.
  EXPECT_EQ(d.query("SELECT * FROM service_commands").size(), 4u);
  EXPECT_EQ(db.pendingCommands().size(), 3u);
}

TEST_F(LocalDbOperationsTest, QueuedReportsReplacePerJobAndCountRetries) {
  LocalDb db;
  db.enqueuePendingBackupReport("job-1", "s1", R"({"n":1})", "timeout");
  db.enqueuePendingBackupReport("job-2", "s1", R"({"n":2})", std::nullopt);
  // The first entry is job-1, being the oldest. Its retry count is raised to 1 so that the later
  // reset to 0 can be seen.
  auto first = db.getPendingBackupReports().front();
  db.markPendingBackupReportFailed(first["id"].get<std::int64_t>(), "again");
  // Queueing a job again deletes its row and inserts a new one, so it gets a fresh id, creation
  // time and retry count and moves behind job-2.
  db.enqueuePendingBackupReport("job-1", "s1", R"({"n":3})", "503");
  auto reports = db.getPendingBackupReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["job_id"], "job-2");  // oldest first
  EXPECT_EQ(reports[1]["payload_json"], R"({"n":3})");
  EXPECT_EQ(reports[1]["retry_count"], 0);
  EXPECT_EQ(reports[1]["last_error"], "503");
  EXPECT_EQ(reports[1]["created_at"].get<std::string>().back(), 'Z');
  auto id = reports[1]["id"].get<std::int64_t>();
  // Three failures raise the count from 0 to 3, and only the last error text, e2, is kept.
  for (int i = 0; i < 3; ++i) db.markPendingBackupReportFailed(id, "e" + std::to_string(i));
  auto after = db.db().query("SELECT * FROM pending_backup_reports WHERE id = ?", {id}).front();
  EXPECT_EQ(after["retry_count"], 3);
  EXPECT_EQ(after["last_error"], "e2");
  EXPECT_EQ(after["last_retry_at"].get<std::string>().back(), 'Z');
  db.deletePendingBackupReport(id);
  EXPECT_EQ(db.getPendingBackupReports().size(), 1u);
}

TEST_F(LocalDbOperationsTest, AFailedQueueingKeepsTheEarlierReport) {
  LocalDb db;
  db.enqueuePendingBackupReport("job-1", "s1", "{}", std::nullopt);
  // A trigger makes the insert fail after the delete ran.
  db.db().execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON pending_backup_reports WHEN NEW.payload_json = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The delete of job-1's earlier report has run when the trigger aborts the insert, so only a
  // rollback of the transaction can bring that report back.
  EXPECT_THROW(db.enqueuePendingBackupReport("job-1", "s1", "boom", std::nullopt), DatabaseError);
  auto reports = db.getPendingBackupReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["payload_json"], "{}");
}

}  // namespace
}  // namespace corvane
