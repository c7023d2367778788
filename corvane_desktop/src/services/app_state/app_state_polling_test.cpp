#include <gtest/gtest.h>

#include "services/app_state/app_state_test_fixture.h"
#include "services/database/database_factory.h"

namespace corvane::testing {
namespace {

using std::chrono::seconds;

class AppStatePollingTest : public AppStateTest {
 protected:
  AppState& ready() {
    AppState& s = state();
    s.initialize();
    loop_.runUntilIdle();
    return s;
  }
};

// One row of another process, as it starts and as it ends, by final status.
TEST_F(AppStatePollingTest, ToastTable) {
  struct Case {
    const char* status;
    std::optional<std::string> error;
    std::string toast;
  };
  const Case cases[] = {
      {"completed", std::nullopt, "Scheduled backup completed | Docs finished successfully."},
      {"failed", std::string("disk full"), "Scheduled backup failed | Docs failed: disk full"},
      {"failed", std::string(""), "Scheduled backup failed | Docs failed. Check the diagnostic log for details."},
      {"failed", std::nullopt, "Scheduled backup failed | Docs failed. Check the diagnostic log for details."},
      {"cancelled", std::nullopt, "Scheduled backup ended | Docs is no longer running (cancelled)."},
  };
  AppState& s = ready();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toast);
    sink_->clear();
    const std::string id = "ext" + std::to_string(++n);
    db_.saveBackupJob(jobRow(id, "s", "Docs", "running", clock_.epochMs()));
    const int notifiesBefore = notifies_;
    s.pollExternalJobs();
    loop_.runUntilIdle();  // the toasts are shown on a worker
    EXPECT_EQ(toasts(), (std::vector<std::string>{
                            "Scheduled backup started | Docs is being backed up by the background service."}));
    EXPECT_EQ(notifies_, notifiesBefore + 1);
    EXPECT_TRUE(s.hasActiveJobs());
    s.pollExternalJobs();  // nothing new: no toast, no notification
    loop_.runUntilIdle();  // the toasts are shown on a worker
    EXPECT_EQ(toasts().size(), 1u);
    EXPECT_EQ(notifies_, notifiesBefore + 1);
    db_.saveBackupJob(jobRow(id, "s", "Docs", c.status, clock_.epochMs(), c.error));
    s.pollExternalJobs();
    loop_.runUntilIdle();  // the toasts are shown on a worker
    ASSERT_EQ(toasts().size(), 2u);
    EXPECT_EQ(toasts()[1], c.toast);
    EXPECT_TRUE(s.externalRunningJobIds().empty());
    EXPECT_FALSE(s.hasActiveJobs());
  }
}

// "Backup success notifications" and "Backup failure alerts" off silence
// the end toasts of the window's own runs and of the background runner's
// alike; the start toasts stay.
TEST_F(AppStatePollingTest, NotificationChoicesSilenceEndToastsOfEveryRun) {
  struct Case {
    const char* key;   // the choice switched off
    bool runFails;     // how the runs end
    bool endToldAfter; // whether their end toasts still show
  };
  const Case cases[] = {
      {"notify_on_success", false, false},
      {"notify_on_success", true, true},
      {"notify_on_failure", true, false},
      {"notify_on_failure", false, true},
  };
  BackupSet set = saveSet("own", "Mine", {.scheduleType = "manual"});
  signIn();
  AppState& s = ready();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.runFails ? " / failed" : " / completed"));
    s.updateSetting("notify_on_success", "1");
    s.updateSetting("notify_on_failure", "1");
    s.updateSetting(c.key, "0");
    loop_.runUntilIdle();
    sink_->clear();
    runResult_.success = !c.runFails;
    runResult_.errorMessage = c.runFails ? std::optional<std::string>("disk full") : std::nullopt;
    s.runBackup(set);
    loop_.runUntilIdle();
    const std::string id = "ext" + std::to_string(++n);
    db_.saveBackupJob(jobRow(id, "s", "Docs", "running", clock_.epochMs()));
    s.pollExternalJobs();
    loop_.runUntilIdle();
    db_.saveBackupJob(jobRow(id, "s", "Docs", c.runFails ? "failed" : "completed", clock_.epochMs()));
    s.pollExternalJobs();
    loop_.runUntilIdle();  // the toasts are shown on a worker
    std::vector<std::string> expected = {"Backup Started | Backup set: Mine"};
    if (c.endToldAfter) expected.push_back(c.runFails ? "Backup Failed | Mine: Failed for 1 of 1 destinations: disk full" : "Backup Completed | Mine: 3 files uploaded");
    expected.push_back("Scheduled backup started | Docs is being backed up by the background service.");
    if (c.endToldAfter) {
      expected.push_back(c.runFails ? "Scheduled backup failed | Docs failed. Check the diagnostic log for details."
                                    : "Scheduled backup completed | Docs finished successfully.");
    }
    EXPECT_EQ(toasts(), expected);
  }
}

TEST_F(AppStatePollingTest, ARunBetweenTwoPollsGivesNoToastYetJoinsTheListAndOnlyTheNewest100Count) {
  AppState& s = ready();
  s.pollExternalJobs();
  int jobNotices = 0;
  s.addListener([&](StateAreas areas) { jobNotices += areas.has(StateArea::jobs) ? 1 : 0; });
  // Another process's connection writes a run that began and ended since.
  OpenDatabaseOptions options;
  options.version = db_.db().query("PRAGMA user_version").front()["user_version"].get<int>();
  options.singleInstance = false;
  const std::shared_ptr<Database> other = SqliteDatabaseFactory().openDatabase(db_.db().path(), options);
  other->insert("backup_jobs", jobRow("quick", "s", "Quick", "completed", clock_.epochMs()).toJson());
  s.pollExternalJobs();
  loop_.runUntilIdle();  // the toasts are shown on a worker
  EXPECT_TRUE(toasts().empty());
  // Never seen running, the row still reaches the job list, announced once.
  ASSERT_FALSE(s.recentJobs().empty());
  EXPECT_EQ(s.recentJobs().front().id(), "quick");
  EXPECT_EQ(jobNotices, 1);
  s.pollExternalJobs();
  EXPECT_EQ(jobNotices, 1);
  for (int i = 0; i < 150; ++i) db_.saveBackupJob(jobRow("r" + std::to_string(i), "s", "S", "running", 1000000 + i));
  s.pollExternalJobs();
  loop_.runUntilIdle();  // the toasts are shown on a worker
  EXPECT_EQ(s.externalRunningJobIds().size(), 100u);
  EXPECT_TRUE(s.externalRunningJobIds().count("r149"));
  EXPECT_FALSE(s.externalRunningJobIds().count("r0"));
}

TEST_F(AppStatePollingTest, NothingIsPolledBeforeStartUpEnds) {
  AppState& s = state();
  db_.saveBackupJob(jobRow("x", "s", "S", "running", 1000));
  s.pollExternalJobs();
  loop_.runUntilIdle();  // the toasts are shown on a worker
  EXPECT_TRUE(s.externalRunningJobIds().empty());
  EXPECT_TRUE(toasts().empty());
}

// ---- Restores

TEST_F(AppStatePollingTest, RestoreRegistry) {
  AppState& s = ready();
  const int before = notifies_;
  const BackupJob a = s.beginRestore("set1", "Docs", 1000, 4);
  const BackupJob b = s.beginRestore("set1", "Docs", 10, 1);  // same millisecond
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.id(), "restore-" + std::to_string(clock_.epochMs()) + "-1");
  EXPECT_EQ(b.id(), "restore-" + std::to_string(clock_.epochMs()) + "-2");
  EXPECT_EQ(a.jobType(), "restore");
  EXPECT_EQ(a.filesTotal(), 4);
  EXPECT_EQ(notifies_, before + 2);
  EXPECT_TRUE(s.isRestoreRunning("set1"));
  EXPECT_EQ(s.activeRestoreForSet("set1")->id(), a.id());

  s.updateRestoreProgress(a.id(), {.currentItem = "f1", .bytesDownloaded = 100});
  s.updateRestoreProgress(a.id(), {.itemsDone = 2});
  auto p = s.restoreProgressFor(a.id());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bytesDownloaded, 100);
  EXPECT_EQ(p->bytesTotal, 1000);
  EXPECT_EQ(p->itemsDone, 2);
  EXPECT_FALSE(p->currentItem.has_value());

  // A copy handed out does not change the registry.
  auto copy = s.activeRestores();
  copy.clear();
  EXPECT_EQ(s.activeRestores().size(), 2u);

  const int n = notifies_;
  s.updateRestoreProgress("restore-unknown", {.itemsDone = 1});
  s.endRestore("restore-unknown");
  s.cancelRestore("other-set");
  EXPECT_EQ(notifies_, n);

  s.cancelRestore("set1");
  EXPECT_TRUE(s.cancellationTokenForRestore(a.id())->isCancelled());
  EXPECT_FALSE(s.cancellationTokenForRestore(b.id())->isCancelled());
  EXPECT_TRUE(s.hasActiveRestores());  // stays until the page ends it
  s.endRestore(a.id());
  s.endRestore(b.id());
  EXPECT_FALSE(s.hasActiveRestores());
  EXPECT_FALSE(s.activeRestore().has_value());
  // Sign-out leaves restores alone.
  const BackupJob c = s.beginRestore("set2", "Photos", 1, 1);
  s.logout();
  EXPECT_TRUE(s.isRestoreRunning("set2"));
  (void)c;
}

}  // namespace
}  // namespace corvane::testing
