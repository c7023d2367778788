// Run Now, its checks and its messages row by row, the running jobs' cards
// in their three forms, and the cancel dialog, over runs that a stepped
// runner holds open on worker threads.
#include <QtWidgets/QPushButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>

#include <unistd.h>

#include "ui/app/page_host.h"
#include "services/orchestration/run_lease.h"
#include "services/scheduling/row_holder_test_fixture.h"
#include "services/storage/cloud_backend.h"
#include "ui/helpers/run_gate.h"
#include "ui/screens/backup/files_tab_test_fixture.h"
#include "ui/widgets/status_badge.h"

namespace corvane::ui::testing {
namespace {

// A file runner that moves through its forms on the test's word: step 0
// reports nothing, 1 scanning, 2 transfer at a third, 3 ends the run.
struct Steps {
  // Set by the test's thread and read by the runner's worker at each poll, hence atomic.
  std::atomic<int> step{0};
  // Raised as a run enters the runner, before its first wait, so a test can tell that a run is
  // being held open.
  std::atomic<int> started{0};
  // When given (before the run starts), step s reports reports[s - 1] instead.
  std::vector<RunnerProgress> reports;
};

// Builds the runner for "file" sets. Its lambda shares ownership of the steps, polls them every 2
// ms and reports a step once, when it differs from the last one reported. It ignores the backend,
// so no file is copied.
RunnerKind steppedRunner(std::shared_ptr<Steps> steps) {
  RunnerKind kind;
  kind.backupType = "file";
  kind.runOne = [steps](const RunnerRequest& request, std::shared_ptr<BackupBackend>) {
    RunnerResult result;
    result.startedAt = IsoTime::localNow();
    ++steps->started;
    int reported = 0;
    // Ends the loop even if the test never reaches step 3; the run then returns success like one
    // that was told to end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (steps->step < 3 && std::chrono::steady_clock::now() < deadline) {
      // Checked at each poll, so a cancel takes effect at whatever step the run is held. The throw
      // leaves the runner before success is set.
      if (request.cancelToken) request.cancelToken->throwIfCancelled();
      const int s = steps->step;
      if (s != reported && request.onProgress && !steps->reports.empty()) {
        request.onProgress(steps->reports[static_cast<std::size_t>(s - 1)]);
        reported = s;
      } else if (s != reported && request.onProgress) {
        RunnerProgress p;
        p.phase = s == 1 ? "scanning" : "uploading";
        p.filesProcessed = s == 1 ? 1200 : 400;
        p.totalFiles = 1200;
        // The figures are chosen for the texts the tests expect: 52428800 is 50 x 1048576, shown
        // as "50.0 MB"; 17476267 is a third of it, shown as "16.7 MB" and "33%"; the speed of
        // 2097152 is "2.0 MB/s" and 190000 ms is "3m 10s".
        p.bytesProcessed = s == 1 ? 52428800 : 17476267;
        p.totalBytes = s == 1 ? 0 : 52428800;
        p.elapsedMs = s == 1 ? 12000 : 95000;
        p.speed = s == 1 ? 0 : 2097152;
        p.etaMs = s == 1 ? 0 : 190000;
        if (s == 2) p.currentFile = "C:\\Users\\ann\\Documents\\Quarterly report 2026 (final, signed).pdf";
        request.onProgress(p);
        reported = s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.success = true;
    result.completedAt = IsoTime::localNow();
    return result;
  };
  return kind;
}

constexpr const char* kPassphrase = "correct horse battery staple";

// Adds the stepped runner to the Files tab's fixture. A test presses Run Now, waits with pumpUntil
// for the run or its message, and moves steps_ to take the held run from form to form.
class RunNowTest : public FilesTabTest {
 protected:
  void SetUp() override {
    FilesTabTest::SetUp();
    // The runner blocks until the test moves its step. On the test's own thread it would keep the
    // test from ever doing so and sit there until the deadline.
    useWorkerThreads();
    runners_.add(steppedRunner(steps_));
  }
  void TearDown() override {
    // Releases a run that the test left open before the fixture comes down; otherwise it would go
    // on polling until its deadline.
    steps_->step = 3;
    FilesTabTest::TearDown();
  }
  // Stores the set that running() and most presses refer to by its fixed id. This device becomes
  // its owner, because store fills in the missing owner id.
  void docs() {
    BackupSetFields f;
    f.id = "1700000000001";
    f.name = "Docs";
    f.includePaths = {(scratch() / "src").string()};
    f.destinations = {DestinationConfig(BackupDestination::localPc, (scratch() / "dest").string())};
    store(f);
  }
  // Counts at most 50 rows, far above the three that a test here reaches.
  std::size_t jobRows() { return db_.getBackupJobs(50).size(); }
  QString statusOf(const std::string& id) const { return inCard<StatusBadge>(id, "setCard.status")->status(); }
  QString textIn(const std::string& id, const char* name) const {
    auto* l = inCard<QLabel>(id, name);
    return l ? l->text() : QStringLiteral("<none>");
  }
  bool running() { return appState().isSetRunning("1700000000001"); }

  std::shared_ptr<Steps> steps_ = std::make_shared<Steps>();
};

// Follows one press after another through the checks and tells by two counters how far each got.
// gateCalls goes 0 for the mirror, 1 when the gate holds back, 2 for the lease, 3 for the run that
// starts, and stays 3 for the repeat; jobRows stays 0 until the third gate call.
TEST_F(RunNowTest, EachCheckStopsTheRunWithItsMessage) {
  docs();
  BackupSetFields mirror;
  mirror.id = "1700000000002";
  mirror.name = "Front desk";
  mirror.isRemoteMirror = true;
  store(mirror);
  int gateCalls = 0;
  bool gateLets = false;
  // Has to be set before openTab, which copies the gate into the page's seams. The captured flag
  // can still change later, so one gate serves both the held and the passed presses.
  gate_ = [&](PageContext&, QObject*, std::function<void()> run) {
    ++gateCalls;
    if (gateLets) run();
  };
  openTab();

  // Another device's set: the tab refuses it before anything else.
  const BackupSet* m = nullptr;
  for (const BackupSet& s : appState().backupSets())
    if (s.id() == "1700000000002") m = &s;
  ASSERT_NE(m, nullptr);
  // Called directly, since a mirror's Run Now button is disabled and press would fail on it.
  runSetNow(app().pages(), page_, *m, gate_);
  EXPECT_EQ(lastMessage(), "\"Front desk\" is owned by another device — run it there.");
  EXPECT_EQ(lastKind(), MessageKind::error);
  EXPECT_EQ(gateCalls, 0);

  // The gate holds it back: nothing runs, nothing is said.
  const std::size_t messages = presenter_.messages.size();
  // The message count was taken just before, so a text left over from the mirror's refusal cannot
  // pass for a new one.
  pressIn("1700000000001", "setCard.runNow");
  EXPECT_EQ(gateCalls, 1);
  EXPECT_EQ(presenter_.messages.size(), messages);
  EXPECT_EQ(jobRows(), 0u);

  // Another process holds the set's run lease.
  db_.db().insert("scheduler_locks", Json{{"backup_set_id", "1700000000001"},
                                          {"schedule_key", kRunLeaseKey},
                                          {"locked_by", rowHolderOfProcess("service", getppid())},
                                          {"locked_at", utcIsoString(clock_.now())}});
  // With the gate open, the refusal that follows can be put down to the lease row inserted above.
  // Its holder is named after the parent process, so it is not this one.
  gateLets = true;
  pressIn("1700000000001", "setCard.runNow");
  ASSERT_TRUE(pumpUntil([&] { return presenter_.messages.size() > messages; }));
  EXPECT_EQ(lastMessage(), "Failed to start backup: Backup set \"Docs\" is already running in another process");
  EXPECT_EQ(lastKind(), MessageKind::error);
  // A refused lease leaves no job row, so the history shows no run that did not take place.
  EXPECT_EQ(jobRows(), 0u);
  EXPECT_FALSE(running());
  // Frees the set again; with the row in place the next press would meet the same refusal.
  db_.db().execute("DELETE FROM scheduler_locks", {});

  // Through the gate: the run starts and says so.
  pressIn("1700000000001", "setCard.runNow");
  ASSERT_TRUE(pumpUntil([&] { return lastMessage() == "Backup started: Docs"; }));
  EXPECT_EQ(lastKind(), MessageKind::success);
  EXPECT_TRUE(running());
  EXPECT_EQ(jobRows(), 1u);
  // While the set runs, Cancel takes the place of Run Now on its card, which is why the repeat
  // below calls runSetNow instead of pressing.
  EXPECT_TRUE(shownInCard("1700000000001", "setCard.cancel"));
  EXPECT_FALSE(shownInCard("1700000000001", "setCard.runNow"));

  // Already running here: refused before the gate.
  runSetNow(app().pages(), page_, *db_.getBackupSet("1700000000001"), gate_);
  EXPECT_EQ(lastMessage(), "\"Docs\" is already running");
  EXPECT_EQ(gateCalls, 3);
  EXPECT_EQ(jobRows(), 1u);
}

// Holds one run at steps 0, 1 and 2 and reads the card in each form, then cancels it. Step 3 is
// not used, so the run's end comes from the cancel alone.
TEST_F(RunNowTest, AJobCardGoesFromPendingToScanningToTransfer) {
  docs();
  openTab();
  presenter_.setShotPrefix(QStringLiteral("files_tab"));
  pressIn("1700000000001", "setCard.runNow");
  // Waits for both signs, because the run begins on a worker while the card is made on the test's
  // thread, and neither shows that the other has happened.
  ASSERT_TRUE(pumpUntil([&] { return steps_->started > 0 && page_->findChild<JobProgressCard*>(); }));
  auto* jobCard = page_->findChild<JobProgressCard*>();
  EXPECT_TRUE(jobCard->view().pending);
  EXPECT_EQ(jobCard->findChild<QLabel*>(QStringLiteral("jobCard.title"))->text(), "Scanning files: Docs...");

  steps_->step = 1;
  ASSERT_TRUE(pumpUntil([&] { return jobCard->view().scanning; }));
  EXPECT_EQ(jobCard->findChild<QLabel*>(QStringLiteral("jobCard.title"))->text(), "Scanning: Docs");
  // The object name is the metric's label without its spaces, here "Files found".
  EXPECT_EQ(jobCard->findChild<QLabel*>(QStringLiteral("jobCard.metric.Filesfound"))->text(), "1200 files");
  EXPECT_EQ(jobCard->findChild<QLabel*>(QStringLiteral("jobCard.metric.Bytesscanned"))->text(), "50.0 MB");
  EXPECT_EQ(jobCard->findChild<QProgressBar*>(QStringLiteral("jobCard.bar"))->maximum(), 0) << "indeterminate";
  shot(QStringLiteral("scanning"));

  steps_->step = 2;
  ASSERT_TRUE(pumpUntil([&] { return !jobCard->view().scanning && !jobCard->view().pending; }));
  // The same pointer proves that the change of form kept the card, so the lookups below still go
  // through a live widget.
  EXPECT_EQ(page_->findChild<JobProgressCard*>(), jobCard) << "updated in place";
  EXPECT_EQ(jobCard->findChild<QLabel*>(QStringLiteral("jobCard.title"))->text(), "Backing up: Docs");
  EXPECT_EQ(jobCard->findChild<QLabel*>(QStringLiteral("jobCard.percent"))->text(), "33%");
  EXPECT_EQ(jobCard->findChild<QLabel*>(QStringLiteral("jobCard.metric.BackupProgress"))->text(),
            "16.7 MB / 50.0 MB (400 files)");
  EXPECT_EQ(jobCard->findChild<QLabel*>(QStringLiteral("jobCard.metric.TransferRate"))->text(), "2.0 MB/s");
  EXPECT_EQ(jobCard->findChild<QLabel*>(QStringLiteral("jobCard.metric.EstimatedTimeLeft"))->text(), "3m 10s");
  shot(QStringLiteral("transfer"));

  // Cancel asks first; only "Cancel backup" stops the run.
  pressIn("1700000000001", "setCard.cancel");
  ASSERT_NE(presenter_.current(), nullptr);
  const DialogRecord& d = presenter_.journal.back();
  EXPECT_EQ(d.title, "Cancel running backup?");
  EXPECT_EQ(d.buttons, QStringList({"Keep running", "Cancel backup"}));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Keep running")));
  pump();
  // The step is still 2, so the run is held open and would show as running unless the first dialog
  // had stopped it.
  EXPECT_TRUE(running());
  pressIn("1700000000001", "setCard.cancel");
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel backup")));
  ASSERT_TRUE(pumpUntil([&] { return !running() && !page_->findChild<JobProgressCard*>(); }));
  // The row must say "cancelled": the runner left by the token's throw and not by returning its
  // successful result.
  EXPECT_EQ(db_.getBackupJobs(1).front().status(), "cancelled");
  EXPECT_TRUE(shownInCard("1700000000001", "setCard.runNow"));
}

TEST_F(RunNowTest, AJobCardCountsElapsedFromTheRunsStartAndShowsNo100PercentBeforeTheRunEnds) {
  // What a throttled run reports: a first word without an elapsed time of
  // its own, then every byte stored while the index and manifest still wait.
  RunnerProgress scanning;
  scanning.phase = "scanning";
  scanning.currentFile = "Scanning files...";
  RunnerProgress stored;
  stored.phase = "uploading";
  stored.filesProcessed = 1;
  stored.totalFiles = 1;
  // 419430400 is 400 x 1048576, hence "400.0 MB". Stored equals total, which would make 100
  // percent, but the card and the row have to stay at 99 while the run is open.
  stored.bytesProcessed = stored.totalBytes = stored.bytesUploaded = 419430400;
  stored.speed = 131072;
  stored.currentFile = "Uploading backup data…";
  // Filled before Run Now because the worker reads this plain vector without a lock.
  steps_->reports = {scanning, stored};
  docs();
  openTab();
  pressIn("1700000000001", "setCard.runNow");
  ASSERT_TRUE(pumpUntil([&] { return steps_->started > 0 && page_->findChild<JobProgressCard*>(); }));
  auto* jobCard = page_->findChild<JobProgressCard*>();
  auto metric = [&](const char* name) {
    return jobCard->findChild<QLabel*>(QStringLiteral("jobCard.metric.") + QLatin1String(name))->text();
  };

  steps_->step = 1;
  ASSERT_TRUE(pumpUntil([&] { return jobCard->view().scanning; }));
  // The clock is manual and moves just here between the two reports. Neither report carries an
  // elapsed time, so the card's "17 sec" can come only from the run's start.
  advance(std::chrono::seconds(17));
  steps_->step = 2;
  ASSERT_TRUE(pumpUntil([&] { return !jobCard->view().scanning && !jobCard->view().pending; }));
  EXPECT_EQ(metric("ElapsedTime"), "17 sec") << "counted from the run's start";
  EXPECT_EQ(jobCard->findChild<QLabel*>(QStringLiteral("jobCard.percent"))->text(), "99%");
  EXPECT_EQ(jobCard->findChild<QProgressBar*>(QStringLiteral("jobCard.bar"))->value(), 99);
  EXPECT_EQ(metric("BackupProgress"), "400.0 MB / 400.0 MB (1 file)");
  // The row that other processes show says the same.
  ASSERT_TRUE(pumpUntil([&] { return db_.getBackupJobs(1).front().bytesProcessed() == stored.bytesProcessed; }));
  EXPECT_EQ(db_.getBackupJobs(1).front().progressPercent(), 99.0);

  // Ends the run with success, and the row may now go from 99 to 100.
  steps_->step = 3;
  ASSERT_TRUE(pumpUntil([&] { return !running() && !page_->findChild<JobProgressCard*>(); }));
  // The card's disappearance does not show that the row is final, so its status gets a wait of its
  // own.
  ASSERT_TRUE(pumpUntil([&] { return db_.getBackupJobs(1).front().status() == "completed"; }));
  EXPECT_EQ(db_.getBackupJobs(1).front().progressPercent(), 100.0);
}

// Takes one set through the key states in an order that matters, as each part starts from what the
// one before left. The job rows tell whether a run began: 0 when locked, 1 after unlocking, still
// 1 after the closed prompt and after "Configure Encryption", 2 after "Skip (insecure)", 3 after
// the last press.
TEST_F(RunNowTest, TheKeysStateDecidesBetweenTheBlockerThePromptAndTheRun) {
  docs();
  openTab();
  presenter_.setShotPrefix(QStringLiteral("files_tab"));
  auto endRun = [&] {
    steps_->step = 3;
    // Step 0 may be set only once the run is over. Set earlier, a runner still asleep between
    // polls could miss the 3 and stay open.
    ASSERT_TRUE(pumpUntil([&] { return !running() && appState().runningCount() == 0; }));
    steps_->step = 0;
  };
  // Gives an empty string when no dialog is open, so the waits can poll it from the start.
  auto topDialog = [&] { return presenter_.current() ? presenter_.current()->objectName() : QString(); };

  // Configured and locked: the blocker, and nothing runs.
  keys_->setPassphrase(kPassphrase);
  // Locking after the passphrase is set gives the state "configured but locked"; the same
  // passphrase opens it again below.
  keys_->lock();
  pressIn("1700000000001", "setCard.runNow");
  ASSERT_TRUE(pumpUntil([&] { return !topDialog().isEmpty(); }));
  EXPECT_EQ(topDialog(), "encryption.lockedBlocker");
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel")));
  pump();
  EXPECT_EQ(jobRows(), 0u);

  // Configured and unlocked: it runs at once.
  keys_->unlock(kPassphrase);
  pressIn("1700000000001", "setCard.runNow");
  ASSERT_TRUE(pumpUntil([&] { return lastMessage() == "Backup started: Docs"; }));
  EXPECT_EQ(jobRows(), 1u);
  endRun();

  // Not configured, the prompt not yet answered: closing it otherwise decides nothing.
  keys_->factoryReset();
  // The fixture's SetUp stored "1" here, which counts the prompt as answered. It is cleared so
  // that the unconfigured state asks again.
  appState().updateSetting("encryption_first_prompt_dismissed", "");
  pump();
  pressIn("1700000000001", "setCard.runNow");
  ASSERT_TRUE(pumpUntil([&] { return topDialog() == "encryption.firstPrompt"; }));
  // Closes the prompt without pressing a button. No answer is stored, so the next press has to
  // bring the same prompt back.
  presenter_.current()->close();
  pump();
  EXPECT_EQ(jobRows(), 1u);

  // "Configure Encryption": the encryption page; the backup waits for a rerun.
  pressIn("1700000000001", "setCard.runNow");
  ASSERT_TRUE(pumpUntil([&] { return topDialog() == "encryption.firstPrompt"; }));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Configure Encryption")));
  pump();
  EXPECT_EQ(app().pageHost().pushedCount(), 1);
  // Leaves the encryption page again, so that the next press works on the Backup page.
  app().pageHost().pop();
  pump();
  EXPECT_EQ(lastMessage(), "Re-run the backup once encryption is set up.");
  EXPECT_EQ(jobRows(), 1u);

  // "Skip (insecure)": remembered, and the backup starts; the next Run Now asks nothing.
  pressIn("1700000000001", "setCard.runNow");
  ASSERT_TRUE(pumpUntil([&] { return topDialog() == "encryption.firstPrompt"; }));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Skip (insecure)")));
  ASSERT_TRUE(pumpUntil([&] { return lastMessage() == "Backup started: Docs"; }));
  EXPECT_EQ(db_.getSetting("encryption_first_prompt_dismissed").value_or(""), "1");
  EXPECT_EQ(jobRows(), 2u);
  endRun();
  const std::size_t dialogs = presenter_.journal.size();
  pressIn("1700000000001", "setCard.runNow");
  // Waits for the row and not the message: the last message already reads "Backup started: Docs"
  // from the run before and would end the wait at once.
  ASSERT_TRUE(pumpUntil([&] { return jobRows() == 3u; }));
  // An unchanged journal means that no dialog was opened. This run is left open, and TearDown ends
  // it.
  EXPECT_EQ(presenter_.journal.size(), dialogs);
}

// A run that fails at its destination (one that cannot be opened) ends
// Failed on its card with the reason in words, and in the set's last run and
// status and its job row: never "Idle · Never run" beside a failed row.
TEST_F(RunNowTest, ARunThatFailsAtItsDestinationShowsFailedAndWhyOnItsCard) {
  // One destination that cannot be opened, with the reason expected word for word in the job row
  // and, after "Failed: ", on the card.
  struct Case {
    const char* id;
    const char* name;
    DestinationConfig destination;
    std::string reason;
  };
  const Case cases[] = {
      {"1700000000011", "Cloud docs", DestinationConfig(BackupDestination::cloud), kBuiltInCloudHasNoAddress},
      {"1700000000012", "No folder", DestinationConfig(BackupDestination::localPc),
       "Local PC destination requires a folder path"},
  };
  // This machine has no address for the built-in cloud.
  ::unsetenv("CORVANE_CLOUD_ENDPOINT");
  gate_ = [](PageContext&, QObject*, std::function<void()> run) { run(); };
  // Both sets are stored before the page opens, so each can also be checked for staying untouched
  // by the other's failure.
  for (const Case& c : cases) {
    BackupSetFields f;
    f.id = c.id;
    f.name = c.name;
    f.includePaths = {(scratch() / "src").string()};
    f.destinations = {c.destination};
    store(f);
  }
  openTab();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the second set this also shows that the first one's failure did not spill onto its card.
    EXPECT_EQ(statusOf(c.id), "idle");
    EXPECT_FALSE(shownInCard(c.id, "setCard.failure"));
    pressIn(c.id, "setCard.runNow");
    // "Not running" is also true before the run begins, so the wait asks for a stored last-run
    // status too. The steps stay at 0: a run that got as far as the stepped runner would be held
    // open and not end here.
    ASSERT_TRUE(pumpUntil([&] {
      auto set = db_.getBackupSet(c.id);
      return !appState().isSetRunning(c.id) && set && set->lastRunStatus();
    }));
    pump();
    // The set's row and the job's row agree.
    const BackupSet stored = *db_.getBackupSet(c.id);
    EXPECT_EQ(stored.lastRunStatus().value_or(""), "failed");
    EXPECT_TRUE(stored.lastRun().has_value());
    std::optional<BackupJob> row;
    // Picks the row by set id, because in the second round the first set's row is in the list as
    // well.
    for (const BackupJob& j : db_.getBackupJobs(50))
      if (j.backupSetId() == c.id) row = j;
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status(), "failed");
    EXPECT_EQ(row->errorMessage().value_or(""), c.reason);
    // The card says Failed and why.
    EXPECT_EQ(statusOf(c.id), "failed");
    EXPECT_TRUE(shownInCard(c.id, "setCard.failure"));
    EXPECT_EQ(textIn(c.id, "setCard.failure"), QStringLiteral("Failed: ") + QString::fromStdString(c.reason));
    EXPECT_TRUE(textIn(c.id, "setCard.footer").startsWith(QStringLiteral("Last run: ")));
  }
  shot(QStringLiteral("run_failed_at_destination"));
}

// Stores an hourly set of another device and lets time pass; neither its button nor the scheduler
// may start it here.
TEST_F(RunNowTest, ADueMirrorIsNeverRunHere) {
  BackupSetFields mirror;
  mirror.id = "1700000000002";
  mirror.name = "Front desk";
  mirror.isRemoteMirror = true;
  mirror.scheduleType = "hourly";
  mirror.includePaths = {(scratch() / "src").string()};
  store(mirror);
  openTab();
  EXPECT_FALSE(inCard<QPushButton>("1700000000002", "setCard.runNow")->isEnabled());
  // Moves the manual clock, so the three minutes cost no real waiting.
  advance(std::chrono::minutes(3));  // the window's scheduler passes over it
  pump();
  // The three counts cover different stages: the runner was not entered, the state holds no active
  // job, and no row was written for an attempt.
  EXPECT_EQ(steps_->started.load(), 0);
  EXPECT_TRUE(appState().activeJobs().empty());
  EXPECT_EQ(jobRows(), 0u);
}

}  // namespace
}  // namespace corvane::ui::testing
