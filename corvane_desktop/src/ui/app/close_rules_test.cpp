// What closing the window, the tray's Exit and "Quit Anyway" do, row by row
// over the real root and state: window state, process end, key lock, tray
// icon, the offered flag and the job rows.
#include <gtest/gtest.h>

#include "services/app_state/app_state_test_fixture.h"
#include "ui/testkit/gated_runner.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"

namespace corvane::ui::testing {
namespace {

// Drives the real window and reads the result from it and from the fixture's counters: a process
// end is only counted, so the root can still be looked at after a quit.
class CloseRulesTest : public UiTest {
 protected:
  bool offered() { return db_.getSetting("service_install_offered").value_or("") == "1"; }
  // Asks the window to close, the way the title bar's button does.
  void requestClose() {
    app().window().close();
    pump();
  }
  // A backup of the background runner: a "running" row this window does not own.
  void runnerBackupRunning() {
    // Only a database row is written and polled; no run starts here, so activeJobs() must stay
    // without it and the guard must not open.
    BackupJobFields f;
    f.id = "runner-job-1";
    f.backupSetId = "set-runner";
    f.backupSetName = "Server files";
    f.jobType = "backup";
    f.status = "running";
    f.startedAt = IsoTime::localNow();
    db_.saveBackupJob(BackupJob(f));
    appState().pollExternalJobs();
    pump();
  }
  // An enabled set with a daily schedule, added through the state.
  void scheduledSet() {
    BackupSetFields f;
    f.id = "set-sched";
    f.name = "Documents";
    f.scheduleType = "daily";
    f.includePaths = {(scratch_ / "source").string()};
    f.destinations = {DestinationConfig(BackupDestination::localPc, (scratch_ / "dest-sched").string())};
    appState().addBackupSet(BackupSet(f));
    pump();
    ASSERT_TRUE(appState().hasScheduledBackupSets());
  }
};

struct Expect {
  bool visible;
  bool quit;
  const char* flag;  // service_install_offered afterwards
};

// Each row starts a new root over the same database, so its settings are written before startApp()
// and its scheduled set is removed at the end.
TEST_F(CloseRulesTest, CloseWithoutBackupsOfThisWindow) {
  struct Row {
    const char* name;
    bool runnerRun, tray, minimizeToTray, scheduled, offered;
    std::vector<const char*> answers;  // pressed in order on the dialogs that open; "Escape" sends Escape
    Expect expect;
    int installs;
  };
  // In "prompt: don't ask, no tray" the answer stores the flag, then toTrayOrQuit() finds no icon
  // and quits, although minimize_to_tray is 1. The same answer with an icon only hides the window.
  const std::vector<Row> rows = {
      {"to tray", false, true, true, false, false, {}, {false, false, ""}, 0},
      {"no tray quits", false, false, true, false, false, {}, {false, true, ""}, 0},
      {"minimize_to_tray 0 quits", false, true, false, false, false, {}, {false, true, ""}, 0},
      {"prompt: stay open", false, true, true, true, false, {"Stay Open"}, {true, false, ""}, 0},
      {"prompt: escape then stay open", false, true, true, true, false, {"Escape", "Stay Open"}, {true, false, ""}, 0},
      {"prompt: don't ask", false, true, true, true, false, {"Don't Ask Again"}, {false, false, "1"}, 0},
      {"prompt: install", false, true, true, true, false, {"Install Service"}, {false, false, "1"}, 1},
      {"prompt: don't ask, no tray", false, false, true, true, false, {"Don't Ask Again"}, {false, true, "1"}, 0},
      {"offered: no prompt", false, true, true, true, true, {}, {false, false, "1"}, 0},
      {"runner's backup: no guard, to tray", true, true, true, false, false, {}, {false, false, ""}, 0},
      {"runner's backup: no guard, no tray quits", true, false, true, false, false, {}, {false, true, ""}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    db_.saveSetting("service_install_offered", row.offered ? "1" : "");
    db_.saveSetting("minimize_to_tray", row.minimizeToTray ? "1" : "0");
    tray_ = FakeTrayHost();
    tray_.available = row.tray;
    presenter_.journal.clear();
    keyLocks_ = processEnds_ = 0;
    service_ = FakeServiceControl();
    startApp();
    if (row.scheduled) scheduledSet();
    if (row.runnerRun) runnerBackupRunning();
    ASSERT_EQ(app().mainShell() != nullptr, true);
    requestClose();
    // In the Escape row the loop requires an open dialog again before it presses Stay Open, which
    // shows that Escape alone did not end the prompt.
    for (const char* answer : row.answers) {
      ASSERT_NE(presenter_.current(), nullptr) << answer;
      if (std::string(answer) == "Escape") presenter_.pressEscape();
      else ASSERT_TRUE(presenter_.press(QString::fromUtf8(answer))) << answer;
      pump();
    }
    // A check on the table itself: a row that meets the prompt has to name an answer for it.
    if (row.answers.empty() && row.scheduled && !row.offered) FAIL() << "the prompt was expected";
    EXPECT_EQ(presenter_.current(), nullptr);
    EXPECT_EQ(app().window().isVisible(), row.expect.visible);
    // A quit ends the process and locks the key once each; 0 in both shows that endAfterRuns() did
    // not run for a window that stayed or went to the tray.
    EXPECT_EQ(processEnds_, row.expect.quit ? 1 : 0);
    EXPECT_EQ(keyLocks_, row.expect.quit ? 1 : 0);
    EXPECT_EQ(tray_.exists(), row.tray && !row.expect.quit);
    EXPECT_EQ(offered(), std::string(row.expect.flag) == "1");
    EXPECT_EQ(service_.installs, row.installs);
    for (const auto& d : presenter_.journal) EXPECT_NE(d.objectName, QStringLiteral("closeGuard"));
    // Both runner rows save the same id, so the second one too expects one running job and not
    // two.
    if (row.runnerRun) {
      EXPECT_EQ(db_.getBackupJobs(10, std::string("running")).size(), 1u) << "the runner's backup goes on";
    }
    // Left in the database, the set would raise the prompt in the runner rows, which start with
    // the offer unset and press no answer.
    if (row.scheduled) appState().removeBackupSet("set-sched");
    pump();
    app_.reset();
    pump();
  }
}

TEST_F(CloseRulesTest, ScheduleWontRunPicture) {
  presenter_.setShotPrefix(QStringLiteral("close"));
  startApp();
  scheduledSet();
  requestClose();
  ASSERT_NE(presenter_.current(), nullptr);
  const DialogRecord& d = presenter_.journal.back();
  EXPECT_EQ(d.title, QStringLiteral("Schedule Won't Run"));
  // The list is compared in order, so a rearranged button fails as well as a renamed one.
  EXPECT_EQ(d.buttons, QStringList({"Don't Ask Again", "Stay Open", "Install Service"}));
#ifdef _WIN32
  EXPECT_TRUE(d.labels.contains(QStringLiteral("Installing requires Windows admin permission (UAC prompt).")));
#else
  // What this machine needs, not another system's prompt.
  EXPECT_TRUE(d.labels.contains(QStringLiteral("Installing it needs administrator rights on this machine.")));
  for (const QString& label : d.labels) EXPECT_FALSE(label.contains(QStringLiteral("UAC"))) << label.toStdString();
#endif
}

// The guard's rows run a real backup of this window (held open by the gated
// runner) on worker threads; the loop stays the test's.
class CloseGuardTest : public CloseRulesTest {
 protected:
  // The base first sets up what the other lines use. With the offer already marked as made, the
  // guard is the question these tests meet.
  void SetUp() override {
    CloseRulesTest::SetUp();
    useWorkerThreads();
    runners_.add(gatedFileRunner(gate_));
    db_.saveSetting("service_install_offered", "1");
  }
  void TearDown() override {
    // A run still held at the gate could not end, so the gate opens before the base tears down.
    gate_->open = true;
    CloseRulesTest::TearDown();
  }
  // Starts a backup of this window and waits until it runs.
  void windowBackupRunning() {
    const BackupSet set = manualSet("set-docs", "Documents & Photos");
    db_.saveBackupSet(set);
    std::string refusal = "none yet";
    appState().runBackup(set, [&](std::exception_ptr e) { refusal = e ? corvane::testing::errorMessage(e) : ""; });
    // Waits for the job in activeJobs(), which the close rules read, as well as for the runner's
    // start, so the close request meets a backup under way.
    ASSERT_TRUE(pumpUntil([this] { return appState().activeJobs().size() == 1 && gate_->started > 0; }))
        << "refusal: " << refusal << ", jobs " << appState().activeJobs().size() << ", started " << gate_->started;
  }
  std::shared_ptr<RunGate> gate_ = std::make_shared<RunGate>();
};

TEST_F(CloseGuardTest, EachAnswerOfTheGuard) {
  struct Row {
    const char* answer;
    bool tray;
    bool visible, minimized, quit;
  };
  // In the last row there is no icon: the guard's button reads "Minimize" and hideOrMinimize()
  // minimises, so the window counts as visible and minimised at once.
  const std::vector<Row> rows = {
      {"Keep Open", true, true, false, false},
      {"Escape", true, true, false, false},
      {"Minimize to Tray", true, false, false, false},
      {"Minimize", false, true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    tray_ = FakeTrayHost();
    tray_.available = row.tray;
    presenter_.journal.clear();
    startApp();
    windowBackupRunning();
    requestClose();
    ASSERT_NE(presenter_.current(), nullptr);
    const DialogRecord& d = presenter_.journal.back();
    EXPECT_EQ(d.objectName, QStringLiteral("closeGuard"));
    EXPECT_TRUE(d.labels.contains(QStringLiteral("1 backup is currently running:")));
    EXPECT_TRUE(d.labels.contains(QStringLiteral("Documents & Photos")));
    // Escape must leave the guard open; "Keep Open" then ends it, so the checks below serve both
    // rows.
    if (std::string(row.answer) == "Escape") {
      presenter_.pressEscape();
      pump();
      EXPECT_NE(presenter_.current(), nullptr);
      presenter_.press(QStringLiteral("Keep Open"));
    } else {
      ASSERT_TRUE(presenter_.press(QString::fromUtf8(row.answer)));
    }
    pump();
    EXPECT_EQ(app().windowControl().isVisible(), row.visible);
    EXPECT_EQ(app().windowControl().isMinimized(), row.minimized);
    EXPECT_EQ(processEnds_, 0);
    EXPECT_EQ(keyLocks_, 0);
    EXPECT_EQ(appState().activeJobs().size(), 1u) << "the backup goes on";
    // The gate opens to let this row's run end and shuts once it has, so that the next row's
    // backup is held again.
    gate_->open = true;
    ASSERT_TRUE(pumpUntil([this] { return appState().runningCount() == 0; }));
    gate_->open = false;
    threads_.reset();  // the run's workers finish before the state goes
    pump();
    app_.reset();
    pump();
    useWorkerThreads();
  }
}

// The gate is not opened here: the run ends through the cancellation that quit() asks for, and the
// job's status tells it from a backup that finished.
TEST_F(CloseGuardTest, QuitAnywayCancelsTheRunThenLocksTheKeyAndEnds) {
  presenter_.setShotPrefix(QStringLiteral("close"));
  startApp();
  windowBackupRunning();
  requestClose();
  presenter_.setShotPrefix({});
  ASSERT_TRUE(presenter_.press(QStringLiteral("Quit Anyway")));
  // The quit waits on bridge timers (virtual time) for the run's end (a worker).
  ASSERT_TRUE(pumpUntil([this] {
    // Each look moves the virtual clock by 100 ms, so the 10 s limit is reached after about 100
    // looks; a run that took longer would end in abandonProcess() and leave processEnds_ at 0.
    advance(std::chrono::milliseconds(100));
    return processEnds_ == 1;
  }));
  EXPECT_EQ(keyLocks_, 1);
  EXPECT_FALSE(tray_.exists());
  EXPECT_FALSE(app().window().isVisible());
  EXPECT_EQ(processAbandons_, 0);
  const auto jobs = db_.getBackupJobs(5);
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs.front().status(), "cancelled");
}

TEST_F(CloseGuardTest, TrayExitWithABackupShowsTheGuardAndMinimizeHidesAgain) {
  startApp();
  windowBackupRunning();
  // Hidden first, so that the visible window below is the work of trayExit(), which shows it
  // before it asks.
  app().window().hide();
  ASSERT_TRUE(tray_.choose(QStringLiteral("Exit")));
  pump();
  EXPECT_TRUE(app().window().isVisible());
  ASSERT_NE(presenter_.current(), nullptr);
  ASSERT_TRUE(presenter_.press(QStringLiteral("Minimize to Tray")));
  pump();
  EXPECT_FALSE(app().window().isVisible());
  EXPECT_EQ(processEnds_, 0);
  EXPECT_EQ(appState().activeJobs().size(), 1u);
}

// With activeJobs() empty, trayExit() goes straight to quit(), with no dialog and no wait for
// runs.
TEST_F(CloseGuardTest, TrayExitWithoutBackupsQuitsAtOnce) {
  startApp();
  ASSERT_TRUE(tray_.choose(QStringLiteral("Exit")));
  pump();
  EXPECT_EQ(processEnds_, 1);
  EXPECT_EQ(keyLocks_, 1);
  EXPECT_FALSE(tray_.exists());
}

}  // namespace
}  // namespace corvane::ui::testing
