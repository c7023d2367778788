#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "services/app_state/app_state_test_fixture.h"
#include "services/orchestration/run_lease.h"
#include "services/scheduling/row_holder.h"
#include "services/scheduling/row_holder_test_fixture.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// An executor whose database lane can be held: the scheduler's reading half
// waits there until the test lets it run (while holding, the lane's work is
// kept in order; everything else goes to the test's executor).
struct HeldLaneExecutor final : runtime::Executor {
  explicit HeldLaneExecutor(runtime::Executor& inner) : inner(inner) {}
  void runBlocking(std::function<void()> work) override { inner.runBlocking(std::move(work)); }
  void runOnDatabase(std::function<void()> work) override {
    if (holding) {
      held.push_back(std::move(work));
    } else {
      inner.runOnDatabase(std::move(work));
    }
  }
  // Runs the held work here and stops holding.
  void release() {
    holding = false;
    std::vector<std::function<void()>> work = std::move(held);
    held.clear();
    for (auto& w : work) w();
  }
  runtime::Executor& inner;
  bool holding = false;
  std::vector<std::function<void()>> held;
};

class AppStateBackupsTest : public AppStateTest {
 protected:
  AppState& ready() {
    signIn();
    AppState& s = state();
    s.initialize();
    loop_.runUntilIdle();
    sink_->clear();
    return s;
  }
  HeldLaneExecutor lane_{executor_};
};

TEST_F(AppStateBackupsTest, RunShowsLiveJobThenFinalRowAndNotifications) {
  BackupSet set = saveSet("s1", "Docs", {.scheduleType = "manual"});
  AppState& s = ready();
  bool sawLive = false;
  runHook_ = [&](const RunnerRequest& request) {
    RunnerProgress p;
    p.phase = "uploading";
    p.bytesProcessed = 50;
    p.totalBytes = 100;
    request.onProgress(p);
  };
  s.addListener([&] {
    if (s.isSetRunning("s1")) sawLive = true;
  });
  std::exception_ptr refusal;
  bool started = false;
  s.runBackup(set, [&](std::exception_ptr e) {
    started = true;
    refusal = e;
  });
  loop_.runUntilIdle();
  EXPECT_TRUE(started);
  EXPECT_FALSE(refusal);
  EXPECT_TRUE(sawLive);
  EXPECT_FALSE(s.isSetRunning("s1"));
  ASSERT_FALSE(s.recentJobs().empty());
  EXPECT_EQ(s.recentJobs().front().status(), "completed");
  EXPECT_EQ(s.successfulJobCount(), 1);
  EXPECT_EQ(s.totalUploadedBytes(), 30);
  EXPECT_DOUBLE_EQ(s.backupHealthPercent(), 100.0);
  EXPECT_EQ(toasts(), (std::vector<std::string>{"Backup Started | Backup set: Docs",
                                                "Backup Completed | Docs: 3 files uploaded"}));
  // The window's own run is never announced by the poll.
  loop_.advance(seconds(10));
  EXPECT_EQ(toasts().size(), 2u);
}

// A file set's counts are those of its newest successful run (deleted files
// aside), whatever an edit in between held; a failed run leaves the last
// counted ones.
TEST_F(AppStateBackupsTest, ASetsCountsFollowItsNewestSuccessfulRun) {
  BackupSet set = saveSet("s1", "Docs", {.scheduleType = "manual", .fileCount = 23, .totalSizeBytes = 2300});
  AppState& s = ready();
  auto runWith = [&](int files, bool succeed) {
    runResult_.success = succeed;
    runResult_.errorMessage = succeed ? std::nullopt : std::optional<std::string>("disk full");
    runResult_.files.clear();
    for (int i = 0; i < files; ++i) {
      FileReport f;
      f.path = "f" + std::to_string(i);
      f.size = 100;
      f.status = i % 2 ? FileStatus::unchanged : FileStatus::newFile;
      runResult_.files.push_back(f);
    }
    FileReport gone;
    gone.path = "removed";
    gone.size = 999;
    gone.status = FileStatus::deleted;
    runResult_.files.push_back(gone);
    s.runBackup(*db_.getBackupSet("s1"));
    loop_.runUntilIdle();
    return *db_.getBackupSet("s1");
  };
  BackupSet after = runWith(24, true);
  EXPECT_EQ(after.fileCount(), 24);
  EXPECT_EQ(after.totalSizeBytes(), 2400);
  s.updateBackupSet(after.copyWith({.name = "Docs edited"}));
  loop_.runUntilIdle();
  after = runWith(25, true);
  EXPECT_EQ(after.fileCount(), 25);
  EXPECT_EQ(after.name(), "Docs edited");
  after = runWith(3, false);
  EXPECT_EQ(after.fileCount(), 25);
  EXPECT_EQ(after.lastRunStatus(), "failed");
  ASSERT_FALSE(s.backupSets().empty());
  EXPECT_EQ(s.backupSets().front().fileCount(), 25);  // the window's list too
}

TEST_F(AppStateBackupsTest, SecondStartOfARunningSetAndASetLeasedElsewhereAreRefused) {
  BackupSet a = saveSet("s1", "Docs", {.scheduleType = "manual"});
  BackupSet b = saveSet("s2", "Photos", {.scheduleType = "manual"});
  AppState& s = ready();
  std::exception_ptr second;
  runHook_ = [&](const RunnerRequest&) {
    s.runBackup(a, [&](std::exception_ptr e) { second = e; });
  };
  s.runBackup(a);
  loop_.runUntilIdle();
  ASSERT_TRUE(second);
  EXPECT_EQ(errorMessage(second), "Backup set \"Docs\" is already running");

  // Another live process holds the run lease of s2.
  db_.db().execute("INSERT INTO scheduler_locks (backup_set_id, schedule_key, locked_by, locked_at) VALUES (?,?,?,?)",
                   {"s2", kRunLeaseKey, rowHolderOfProcess("service", ::getppid()), utcIsoString(clock_.now())});
  runHook_ = nullptr;
  std::exception_ptr leased;
  const int before = runs_;
  s.runBackup(b, [&](std::exception_ptr e) { leased = e; });
  loop_.runUntilIdle();
  ASSERT_TRUE(leased);
  EXPECT_EQ(errorMessage(leased), "Backup set \"Photos\" is already running in another process");
  EXPECT_EQ(runs_, before);
}

TEST_F(AppStateBackupsTest, CancelledRunEndsCancelledWithTheFailureNotification) {
  BackupSet set = saveSet("s1", "Docs", {.scheduleType = "manual"});
  AppState& s = ready();
  runHook_ = [&](const RunnerRequest&) { s.cancelBackup("s1"); };
  runResult_.success = false;
  runResult_.errorMessage = "cancelled by user";
  s.runBackup(set);
  loop_.runUntilIdle();
  EXPECT_EQ(s.recentJobs().front().status(), "cancelled");
  EXPECT_EQ(s.recentJobs().front().errorMessage().value_or(""), "Cancelled by user");
  EXPECT_EQ(toasts().back().rfind("Backup Failed | Docs: ", 0), 0u);
}

// With a pending power action and two sets running, the first to finish does
// nothing; the second shows "Backup Complete" and the action follows 2 s later.
TEST_F(AppStateBackupsTest, PendingPowerActionWaitsForTheLastRun) {
  BackupSet a = saveSet("s1", "Docs", {.scheduleType = "manual"});
  BackupSet b = saveSet("s2", "Photos", {.scheduleType = "manual"});
  AppState& s = ready();
  s.runBackupWithAction(a, PowerAction::shutdown);
  s.runBackup(b);
  loop_.runUntilIdle();
  EXPECT_EQ(s.pendingPowerAction(), PowerAction::none);
  const auto t = toasts();
  EXPECT_EQ(std::count(t.begin(), t.end(), "Backup Complete | Performing shutdown..."), 1);
  EXPECT_TRUE(ports_.executed.empty());
  loop_.advance(milliseconds(1999));
  EXPECT_TRUE(ports_.executed.empty());
  loop_.advance(milliseconds(1));
  EXPECT_EQ(ports_.executed, (std::vector<PowerAction>{PowerAction::shutdown}));
}

// The power action belongs to the runs started with it. Each row: what the
// runner does per set, and whether the action is carried out once all ended.
TEST_F(AppStateBackupsTest, PowerActionBelongsToTheRunsStartedWithIt) {
  struct Case {
    const char* name;
    bool stopFirst;   // the first run is stopped while it runs
    bool failSecond;  // the second run fails before its runner starts (the failure path)
    std::vector<PowerAction> executed;
  };
  const std::vector<Case> cases = {
      {"both end", false, false, {PowerAction::shutdown}},
      {"one stopped", true, false, {}},
      {"one on the failure path", false, true, {}},
  };
  AppState& s = ready();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    BackupSet a = saveSet("a" + std::to_string(n), "Docs " + std::to_string(n), {.scheduleType = "manual"});
    BackupSet b = saveSet("b" + std::to_string(n), "Photos " + std::to_string(n), {.scheduleType = "manual"});
    runHook_ = [&](const RunnerRequest& request) {
      if (c.stopFirst && request.set->id() == a.id()) s.cancelBackup(a.id());
    };
    RunnerKind kind = *runners_.find("file");
    kind.prepare = [&](const BackupSet& set) {
      if (c.failSecond && set.id() == b.id()) throw std::runtime_error("disk gone");
      return PrepareOutcome{};
    };
    runners_.add(kind);
    ports_.executed.clear();
    // As the tray's "All Backup Sets" does: the next set once the previous one started.
    s.runBackupWithAction(a, PowerAction::shutdown, [&](std::exception_ptr) {
      s.runBackupWithAction(b, PowerAction::shutdown);
    });
    loop_.runUntilIdle();
    loop_.advance(seconds(5));
    EXPECT_EQ(ports_.executed, c.executed);
    EXPECT_EQ(s.pendingPowerAction(), PowerAction::none);

    // A scheduled run afterwards never sets an action off.
    runHook_ = nullptr;
    ports_.executed.clear();
    s.runBackup(a);
    loop_.runUntilIdle();
    loop_.advance(seconds(5));
    EXPECT_TRUE(ports_.executed.empty());
  }
}

TEST_F(AppStateBackupsTest, JobTotalsOverRecentRows) {
  db_.saveBackupJob(jobRow("1", "s", "S", "completed", 1000));
  db_.saveBackupJob(jobRow("2", "s", "S", "failed", 2000));
  db_.saveBackupJob(jobRow("3", "s", "S", "failed", 3000));
  db_.saveBackupJob(jobRow("4", "s", "S", "cancelled", 4000));
  AppState& s = state();
  s.initialize();
  EXPECT_EQ(s.successfulJobCount(), 1);
  EXPECT_EQ(s.failedJobCount(), 2);
  EXPECT_NEAR(s.backupHealthPercent(), 100.0 / 3, 1e-9);
  EXPECT_FALSE(s.hasScheduledBackupSets());
  saveSet("s9", "Sched", {.scheduleType = "daily"});
  s.autoResumeExpiredPauses();
  EXPECT_TRUE(s.hasScheduledBackupSets());
}

// ---- Scheduler

TEST_F(AppStateBackupsTest, SchedulerEdgeCases) {
  // Two due sets start in one pass; a paused set and a disabled set are skipped;
  // a set whose slot another process claimed runs nothing here.
  saveSet("a", "A", {.scheduleType = "daily"});
  saveSet("b", "B", {.scheduleType = "daily"});
  saveSet("p", "Paused", {.scheduleType = "daily", .pausedUntil = IsoTime::local(clock_.now() + std::chrono::hours(1))});
  saveSet("d", "Disabled", {.enabled = false, .scheduleType = "daily"});
  BackupSet c = saveSet("c", "Claimed", {.scheduleType = "daily"});
  ASSERT_TRUE(db_.tryAcquireScheduleLock("c", "service-1", scheduleKeyFor(c, clock_.now())));
  AppState& s = ready();
  EXPECT_EQ(runs_, 2);
  const auto claims = db_.db().query("SELECT backup_set_id, locked_by FROM scheduler_locks WHERE schedule_key LIKE 'daily:%' ORDER BY backup_set_id");
  ASSERT_EQ(claims.size(), 3u);
  EXPECT_EQ(claims[0]["locked_by"], rowHolderText("gui-" + std::to_string(::getpid())));
  EXPECT_EQ(claims[2]["locked_by"], "service-1");
  // The next pass runs nothing more: the slots are taken.
  loop_.advance(seconds(60));
  EXPECT_EQ(runs_, 2);
  (void)s;
}

std::vector<std::string> claimedBy(LocalDb& db, const std::string& owner) {
  std::vector<std::string> ids;
  for (const auto& row : db.db().query("SELECT backup_set_id FROM scheduler_locks WHERE locked_by = ? AND "
                                       "schedule_key LIKE 'daily:%' ORDER BY backup_set_id",
                                       {owner}))
    ids.push_back(row.at("backup_set_id"));
  return ids;
}

// Every kind of set the pass passes over, with what it decides for each: the
// pass that reads on the database lane starts and claims exactly the due
// sets, lifts the ended pause and hands the state the list it read.
TEST_F(AppStateBackupsTest, ThePassOffTheLoopDecidesForEveryKindOfSet) {
  struct Case {
    const char* id;
    BackupSetFields fields;
    bool runs;
  };
  const SystemTime now = clock_.now();
  const std::vector<Case> cases = {
      {"due-1", {.scheduleType = "daily"}, true},
      {"due-2", {.scheduleType = "daily", .scheduleTime = "00:00"}, true},
      {"later", {.scheduleType = "daily", .scheduleTime = "12:00"}, false},
      {"manual", {.scheduleType = "manual"}, false},
      {"disabled", {.enabled = false, .scheduleType = "daily"}, false},
      {"paused", {.scheduleType = "daily", .pausedUntil = IsoTime::local(now + std::chrono::hours(1))}, false},
      {"pause-ended",
       {.enabled = false, .scheduleType = "daily", .pausedUntil = IsoTime::local(now - std::chrono::minutes(1))},
       true},
      {"mirror",
       {.scheduleType = "daily", .owningDeviceId = std::string("0f0e0d0c-0b0a-4908-8706-050403020100"),
        .isRemoteMirror = true},
       false},
      {"claimed", {.scheduleType = "daily"}, false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    BackupSet set = saveSet(c.id, std::string("Set ") + c.id, c.fields);
    if (std::string(c.id) == "claimed")
      ASSERT_TRUE(db_.tryAcquireScheduleLock(c.id, "service-1", scheduleKeyFor(set, now)));
    if (c.runs) expected.push_back(c.id);
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> started;
  runHook_ = [&](const RunnerRequest& request) { started.push_back(request.set->id()); };
  stateExecutor_ = &lane_;
  AppState& s = ready();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, expected);
  EXPECT_EQ(claimedBy(db_, rowHolderText("gui-" + std::to_string(::getpid()))), expected);
  EXPECT_EQ(claimedBy(db_, "service-1"), std::vector<std::string>{"claimed"});
  for (const BackupSet& set : s.backupSets())
    if (set.id() == "pause-ended") EXPECT_TRUE(set.enabled() && !set.pausedUntil());
  EXPECT_EQ(s.backupSets().size(), cases.size());
}

// check() leaves the reading to the database lane and returns; nothing is
// claimed until its result is back on the loop. A list the state replaced
// meanwhile is not overwritten by the older one read, and the pass decides
// over the newer list.
TEST_F(AppStateBackupsTest, ThePassReadsOnTheDatabaseLaneAndDecidesOverTheNewestList) {
  saveSet("later", "Later", {.scheduleType = "daily", .scheduleTime = "12:00"});
  stateExecutor_ = &lane_;
  AppState& s = ready();
  ASSERT_EQ(runs_, 0);

  saveSet("n", "Written by another process", {.scheduleType = "daily"});
  lane_.holding = true;
  s.scheduler().check();
  loop_.runUntilIdle();
  EXPECT_TRUE(s.scheduler().passInProgress());
  EXPECT_EQ(lane_.held.size(), 1u) << "the pass waits on the database lane";
  EXPECT_EQ(runs_, 0);
  EXPECT_TRUE(claimedBy(db_, rowHolderText("gui-" + std::to_string(::getpid()))).empty());

  // The read runs and its answer waits for the loop; the window adds a due
  // set before the loop hears it.
  lane_.release();
  BackupSetFields added;
  added.id = "m";
  added.name = "Added in the window";
  added.scheduleType = "daily";
  added.scheduleTime = "00:00";
  added.includePaths = {"/src"};
  added.destinations = {DestinationConfig(BackupDestination::localPc, folder("m"))};
  s.addBackupSet(BackupSet(added));
  loop_.runUntilIdle();
  EXPECT_FALSE(s.scheduler().passInProgress());
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(claimedBy(db_, rowHolderText("gui-" + std::to_string(::getpid()))), (std::vector<std::string>{"m", "n"}));
  std::vector<std::string> listed;
  for (const BackupSet& set : s.backupSets()) listed.push_back(set.id());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"later", "m", "n"}));
}

// A check that comes while a pass reads is not dropped: one more pass
// follows at the time it came, so a slot reached meanwhile still runs.
TEST_F(AppStateBackupsTest, ACheckDuringAPassIsFollowedByAnotherPass) {
  stateExecutor_ = &lane_;
  AppState& s = ready();
  // The test day's clock is before noon.
  saveSet("d", "Due at noon", {.scheduleType = "daily", .scheduleTime = "12:00"});
  lane_.holding = true;
  s.scheduler().check();
  loop_.runUntilIdle();
  ASSERT_TRUE(s.scheduler().passInProgress());
  // Past noon, while the first pass still reads, the next check comes.
  clock_.setNow(clock_.now() + std::chrono::hours(12));
  s.scheduler().check();
  lane_.release();
  loop_.runUntilIdle();
  EXPECT_FALSE(s.scheduler().passInProgress());
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(claimedBy(db_, rowHolderText("gui-" + std::to_string(::getpid()))), (std::vector<std::string>{"d"}));
}

// A pass whose reading ends after stop() starts nothing.
TEST_F(AppStateBackupsTest, APassThatEndsAfterStopStartsNothing) {
  stateExecutor_ = &lane_;
  AppState& s = ready();
  saveSet("n", "Due", {.scheduleType = "daily"});
  lane_.holding = true;
  s.scheduler().check();
  s.scheduler().stop();
  lane_.release();
  loop_.runUntilIdle();
  EXPECT_EQ(runs_, 0);
  EXPECT_TRUE(claimedBy(db_, rowHolderText("gui-" + std::to_string(::getpid()))).empty());
  EXPECT_FALSE(s.scheduler().passInProgress());
}

TEST_F(AppStateBackupsTest, SchedulerResumesAnExpiredPauseAndRunsItInTheSamePass) {
  saveSet("p", "Paused", {.enabled = false, .scheduleType = "daily",
                          .pausedUntil = IsoTime::local(clock_.now() - std::chrono::minutes(1))});
  AppState& s = ready();
  EXPECT_EQ(runs_, 1);
  EXPECT_TRUE(s.backupSets().front().enabled());
}

// The window's start of a claimed slot fails for a fault (no room for its
// running row) and giving the claim back fails too: the failed start is a
// failed job row, once, and the claim stays the window's own: a later pass
// starts the slot again instead of reading it as another process's, and it
// runs once the fault is gone.
TEST_F(AppStateBackupsTest, AStartThatFailedIsAFailedJobAndRunsInItsSlotOnceTheFaultIsGone) {
  BackupSet set = saveSet("f", "Full disk", {.scheduleType = "daily"});
  const std::string key = scheduleKeyFor(set, clock_.now());
  db_.db().execute(
      "CREATE TRIGGER no_rows BEFORE INSERT ON backup_jobs BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  db_.db().execute(
      "CREATE TRIGGER keep_claims BEFORE DELETE ON scheduler_locks WHEN OLD.schedule_key <> 'active-run' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  ready();
  loop_.advance(seconds(60));
  EXPECT_EQ(runs_, 0);
  const std::string mine = rowHolderText("gui-" + std::to_string(::getpid()));
  EXPECT_EQ(claimedBy(db_, mine), std::vector<std::string>{"f"});

  db_.db().execute("DROP TRIGGER no_rows");
  db_.db().execute("DROP TRIGGER keep_claims");
  loop_.advance(seconds(60));
  loop_.runUntilIdle();
  EXPECT_EQ(runs_, 1);
  int failedStarts = 0, completed = 0;
  for (const BackupJob& j : db_.getBackupJobs(20)) {
    if (j.status() == "failed" &&
        j.errorMessage().value_or("").rfind("The scheduled backup (" + key + ") could not start: ", 0) == 0) {
      ++failedStarts;
    }
    completed += j.status() == "completed";
  }
  EXPECT_EQ(failedStarts, 1);
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(claimedBy(db_, mine), std::vector<std::string>{"f"});
  // The slot ran: the next pass runs nothing more.
  loop_.advance(seconds(60));
  EXPECT_EQ(runs_, 1);
}

TEST_F(AppStateBackupsTest, SchedulerGivesBackTheClaimOfARunThatDidNotStart) {
  BackupSet set = saveSet("l", "Leased", {.scheduleType = "daily"});
  db_.db().execute("INSERT INTO scheduler_locks (backup_set_id, schedule_key, locked_by, locked_at) VALUES (?,?,?,?)",
                   // Week-old claims are cleaned by the real clock: the lease is stamped with it.
                   {"l", kRunLeaseKey, "cli-" + std::to_string(::getppid()),
                    utcIsoString(std::chrono::system_clock::now())});
  ready();
  EXPECT_EQ(runs_, 0);
  const auto claims =
      db_.db().query("SELECT 1 FROM scheduler_locks WHERE schedule_key = ?", {scheduleKeyFor(set, clock_.now())});
  EXPECT_TRUE(claims.empty());  // the slot is free again
  // The other run ends; the next pass runs the slot.
  db_.db().execute("DELETE FROM scheduler_locks WHERE schedule_key = ?", {kRunLeaseKey});
  loop_.advance(seconds(60));
  EXPECT_EQ(runs_, 1);
}

}  // namespace
}  // namespace corvane::testing
