// The Files tab through its widgets: the empty tab, the set cards of own,
// paused, mirrored and SQL sets, the switch, pause and resume at fixed
// times, the Run Now flow row by row, the cancel dialog, the log opener and
// the delete dialog, a run of another process on its card and the take-over
// of another device's set. Each state
// is pictured.
#include <QtWidgets/QLineEdit>

#include <fstream>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>

#include "services/housekeeping/lock_records.h"
#include "services/orchestration/run_lease.h"
#include "services/sync/backup_set_server_row.h"
#include "services/sync/take_over_journal.h"
#include "ui/helpers/formats.h"
#include "ui/screens/backup/files_tab_test_fixture.h"
#include "ui/testkit/gated_runner.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/notice_box.h"
#include "ui/widgets/status_badge.h"
#include "ui/widgets/toggle_switch.h"

namespace corvane::ui::testing {
namespace {

// A fixed local time in mid-afternoon: an hour later is still the same day ("today 3:05 PM"),
// while 24 hours later needs the date in the text ("Mar 6, 2:05 PM"). The expected texts below are
// worked out from it, so changing it means changing them.
const QDateTime kAfternoon(QDate(2026, 3, 5), QTime(14, 5));

// Goes through milliseconds since the epoch, so the stored time names the same instant as the
// QDateTime the test computed.
IsoTime localAt(const QDateTime& t) {
  return IsoTime::local(SystemTime(std::chrono::milliseconds(t.toMSecsSinceEpoch())));
}

// The baseline set that the tests vary. What it leaves unset matters too: the expected "Corvane
// Cloud" in the summary, the "Email: every run" pill and the enabled switch come from the defaults
// of BackupSetFields, so a changed default shows up in these tests.
BackupSetFields fileFields(const std::string& id, const std::string& name) {
  BackupSetFields f;
  f.id = id;
  f.name = name;
  f.includePaths = {"C:\\Users\\ann\\Documents", "D:\\Projects"};
  f.scheduleType = "daily";
  f.scheduleTime = "02:00";
  return f;
}

// Matches on the object name, so the pause chip ("setCard.paused") and other chips on the card
// stay out. The list keeps the order in which the children are found, and callers compare it in
// order.
QStringList pills(BackupSetCard* card) {
  QStringList out;
  for (auto* chip : card->findChildren<Chip*>(QStringLiteral("setCard.pill"))) out << chip->text();
  return out;
}

// The empty card and the editor take turns: opening the editor hides the card, closing it without
// saving brings the card back. The header button's text follows the editor, not the number of
// sets.
TEST_F(FilesTabTest, TheEmptyTabOffersTheFirstSet) {
  setNow(kAfternoon);
  openTab();
  EXPECT_EQ(inPage<QLabel>("backup.title")->text(), "Backup");
  EXPECT_EQ(inPage<QPushButton>("backup.newSet")->text(), "New Backup Set");
  EXPECT_TRUE(shown("backup.empty"));
  EXPECT_FALSE(shown("backup.editor"));
  shot(QStringLiteral("empty"));
  pressNamed("backup.createFirst");
  EXPECT_TRUE(shown("backup.editor"));
  EXPECT_FALSE(shown("backup.empty"));
  EXPECT_EQ(inPage<QPushButton>("backup.newSet")->text(), "Cancel");
  // The same button that opens the editor closes it while it is open, here after it was opened
  // from the empty card's button.
  pressNamed("backup.newSet");
  EXPECT_FALSE(shown("backup.editor"));
  EXPECT_TRUE(shown("backup.empty"));
}

// The editor is made when first opened, in its place between the header
// and the set cards, and the same editor serves every later opening.
TEST_F(FilesTabTest, TheEditorIsBuiltWhenFirstOpenedAboveTheSetCardsAndKept) {
  setNow(kAfternoon);
  store(fileFields("s1", "Alpha"));
  openTab();
  // Looks for the child instead of calling page_->editor(), which would build the editor and
  // defeat the check. The accessor is used further down, once the editor exists.
  EXPECT_EQ(page_->findChild<BackupSetEditor*>(), nullptr) << "a page only looked at builds no editor";
  ASSERT_NE(card("s1"), nullptr);

  pressNamed("backup.newSet");
  auto* editor = page_->findChild<BackupSetEditor*>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor, page_->editor());
  EXPECT_TRUE(shown("backup.editor"));
  EXPECT_EQ(inPage<QPushButton>("backup.newSet")->text(), "Cancel");
  // The title, the editor and the card may have different parents, so their positions are mapped
  // to the page before they are compared.
  const QPoint editorTop = editor->mapTo(page_, QPoint(0, 0));
  EXPECT_GT(editorTop.y(), inPage("backup.title")->mapTo(page_, QPoint(0, 0)).y());
  EXPECT_LT(editorTop.y(), card("s1")->mapTo(page_, QPoint(0, 0)).y());

  pressNamed("backup.newSet");
  EXPECT_FALSE(shown("backup.editor"));
  EXPECT_EQ(inPage<QPushButton>("backup.newSet")->text(), "New Backup Set");
  // Edit on a card reaches the editor by another way than the header button. One editor in the
  // page and the earlier pointer being open show that it was reused; the name field shows that it
  // was filled from the set.
  pressIn("s1", "setCard.edit");
  EXPECT_EQ(page_->findChildren<BackupSetEditor*>().size(), 1);
  EXPECT_TRUE(editor->isOpen());
  EXPECT_EQ(inPage<QLineEdit>("editor.name")->text(), "Alpha");
}

TEST_F(FilesTabTest, OwnPausedMirroredAndSqlSetsEachShowTheirCard) {
  setNow(kAfternoon);
  BackupSetFields own = fileFields("1700000000001", "Documents");
  // Two hours before the fixed time, which the footer must give as "2h ago".
  own.lastRun = localAt(kAfternoon.addSecs(-2 * 3600));
  own.lastRunStatus = "completed";
  // 5 * 1024 * 1024 = 5242880 bytes, shown as "5.0 MB": sizes are counted in units of 1024.
  own.totalSizeBytes = 5 * 1024 * 1024;
  own.fileCount = 120;
  // The stored path is what makes the card offer its log button; this test writes no such file.
  own.lastRunLogPath = (scratch() / "run.log").string();
  store(own);
  BackupSetFields paused = fileFields("1700000000002", "Photos");
  paused.enabled = false;
  // Switched off together with an end that lies ahead is what makes a running pause. Switched off
  // without an end, or with one that has passed, is drawn differently, as the next test shows.
  paused.pausedUntil = localAt(kAfternoon.addSecs(3600));
  store(paused);
  BackupSetFields mirror = fileFields("1700000000003", "Reception PC");
  mirror.isRemoteMirror = true;
  store(mirror);
  BackupSetFields sql = fileFields("1700000000004", "Sales DB");
  sql.backupType = "sql";
  sql.includePaths = {};
  sql.scheduleType = "weekly";
  // Day 0 is Monday here: the pill below must read "Mon at 23:00".
  sql.scheduleDayOfWeek = 0;
  sql.scheduleTime = "23:00";
  sql.destinations = {DestinationConfig(BackupDestination::localPc, "E:\\SQL")};
  store(sql);
  openTab();
  ASSERT_TRUE(card("1700000000003")) << "the mirror is listed";

  // By name, all types.
  std::vector<std::pair<int, std::string>> order;
  // Pairs sort by vertical position first, so the order on the page decides and the id matters
  // only for equal positions. The ids were given in the order of the names, Documents to Sales DB,
  // so the first and last id stand for the first and last name.
  for (const char* id : {"1700000000001", "1700000000002", "1700000000003", "1700000000004"})
    order.push_back({card(id)->y(), id});
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order[0].second, "1700000000001");
  EXPECT_EQ(order[3].second, "1700000000004");
  EXPECT_FALSE(shown("backup.empty"));

  EXPECT_EQ(inCard<QLabel>("1700000000001", "setCard.summary")->text(), "2 folders · daily · Corvane Cloud");
  EXPECT_EQ(inCard<QLabel>("1700000000001", "setCard.size")->text(), "5.0 MB · 120 files");
  EXPECT_EQ(inCard<StatusBadge>("1700000000001", "setCard.status")->status(), "completed");
  EXPECT_EQ(inCard<QLabel>("1700000000001", "setCard.footer")->text(), "Last run: 2h ago");
  EXPECT_TRUE(shownInCard("1700000000001", "setCard.log"));
  EXPECT_TRUE(shownInCard("1700000000001", "setCard.pause"));
  // "VSS" only where shadow copies exist (Windows).
  EXPECT_EQ(pills(card("1700000000001")), thisHostSystem() == HostSystem::windows
                                              ? QStringList({"at 02:00", "Email: every run", "VSS"})
                                              : QStringList({"at 02:00", "Email: every run"}));

  // The end is 14:05 plus 3600 seconds, still the same day, hence "today". While the pause runs,
  // its chip takes the place of the status badge.
  EXPECT_EQ(inCard<Chip>("1700000000002", "setCard.paused")->text(), "Paused until today 3:05 PM");
  EXPECT_FALSE(shownInCard("1700000000002", "setCard.status"));
  EXPECT_TRUE(shownInCard("1700000000002", "setCard.resume"));
  EXPECT_FALSE(shownInCard("1700000000002", "setCard.pause"));
  // During a pause the switch and Run Now are both disabled; Resume is the way back that the card
  // offers.
  EXPECT_FALSE(inCard<ToggleSwitch>("1700000000002", "setCard.switch")->isEnabled());
  EXPECT_FALSE(inCard<QPushButton>("1700000000002", "setCard.runNow")->isEnabled());
  EXPECT_EQ(inCard<QLabel>("1700000000002", "setCard.footer")->text(), "Never run");

  EXPECT_TRUE(shownInCard("1700000000003", "setCard.otherDevice"));
  EXPECT_EQ(inCard("1700000000003", "setCard.otherDevice")->toolTip(), QString::fromUtf8(kOtherDeviceTooltip));
  EXPECT_FALSE(inCard<QPushButton>("1700000000003", "setCard.edit")->isEnabled());
  EXPECT_FALSE(inCard<QPushButton>("1700000000003", "setCard.delete")->isEnabled());
  EXPECT_FALSE(inCard<QPushButton>("1700000000003", "setCard.runNow")->isEnabled());
  // A mirrored set gets neither Pause nor Resume, since its schedule is not this machine's to
  // change, and the buttons that would change or run it are disabled above.
  EXPECT_FALSE(shownInCard("1700000000003", "setCard.pause"));
  EXPECT_FALSE(shownInCard("1700000000003", "setCard.resume"));
  // A Qt widget has no graphics effect unless one is set, so a non-null effect means that the card
  // is drawn differently from an own set's.
  EXPECT_NE(card("1700000000003")->graphicsEffect(), nullptr);

  // No branch on the host here: an SQL set shows "SQL" and no "VSS" pill on Windows either.
  EXPECT_EQ(pills(card("1700000000004")), QStringList({"Mon at 23:00", "Email: every run", "SQL"}));
  // With no include paths the summary still gives a count, "0 folders", and the destination comes
  // from the set's own list instead of the default.
  EXPECT_EQ(inCard<QLabel>("1700000000004", "setCard.summary")->text(), "0 folders · weekly · Local PC");
  shot(QStringLiteral("four_sets"), QSize(1120, 1120));
}

TEST_F(FilesTabTest, TheSwitchStoresTheSetInvertedAndAnExpiredPauseAwaitsTheScheduler) {
  setNow(kAfternoon);
  store(fileFields("1700000000001", "Documents"));
  BackupSetFields expired = fileFields("1700000000002", "Photos");
  expired.enabled = false;
  expired.lastRunStatus = "failed";
  // A pause that ended a minute ago but is still stored, with the set still off. This is the state
  // between the end of a pause and the scheduler's next pass.
  expired.pausedUntil = localAt(kAfternoon.addSecs(-60));
  store(expired);
  openTab();

  press(inCard("1700000000001", "setCard.switch"));
  // Read from the database, so the press is followed through to the stored row; the next line
  // checks that the card was redrawn from it.
  EXPECT_FALSE(db_.getBackupSet("1700000000001")->enabled());
  EXPECT_FALSE(inCard<ToggleSwitch>("1700000000001", "setCard.switch")->isChecked());
  EXPECT_FALSE(shownInCard("1700000000001", "setCard.pause")) << "a switched-off set is not offered a pause";
  EXPECT_FALSE(inCard<QPushButton>("1700000000001", "setCard.runNow")->isEnabled());

  // Past its end, before the scheduler's pass: badge, an enabled switch reading off, no Run Now.
  EXPECT_TRUE(shownInCard("1700000000002", "setCard.status"));
  EXPECT_EQ(inCard<StatusBadge>("1700000000002", "setCard.status")->status(), "failed");
  EXPECT_FALSE(shownInCard("1700000000002", "setCard.paused"));
  EXPECT_FALSE(shownInCard("1700000000002", "setCard.resume"));
  EXPECT_TRUE(shownInCard("1700000000002", "setCard.pause")) << "the ended pause left the set off: Pause again";
  EXPECT_TRUE(inCard<ToggleSwitch>("1700000000002", "setCard.switch")->isEnabled());
  EXPECT_FALSE(inCard<ToggleSwitch>("1700000000002", "setCard.switch")->isChecked());
  EXPECT_FALSE(inCard<QPushButton>("1700000000002", "setCard.runNow")->isEnabled());
  // The scheduler's pass (a synchronisation under way may answer first).
  ASSERT_TRUE(pumpUntil([&] {
    // The pass is asked for inside the condition, so it is repeated on each try until the card's
    // switch reads on. One call before the wait could come to nothing and leave the test waiting
    // for good.
    appState().autoResumeExpiredPauses();
    return inCard<ToggleSwitch>("1700000000002", "setCard.switch")->isChecked();
  }));
  EXPECT_TRUE(inCard<QPushButton>("1700000000002", "setCard.runNow")->isEnabled());
}

// One pause to try. The hours serve twice: they pick the menu entry by its object name and give
// the expected end, so a week is written as 168. The message and the chip are spelled out rather
// than computed, so that the formatting is tested as well.
struct PauseRow {
  const char* what;
  QDateTime at;
  int hours;
  const char* message;
  const char* chip;
};

TEST_F(FilesTabTest, ARunOfAnotherProcessShowsOnItsCardWithTheProgressOfItsRow) {
  setNow(kAfternoon);
  store(fileFields("1700000000001", "Documents"));
  openTab();
  // The set has never run, so its badge starts as "idle"; the "running" seen later can then come
  // only from the job row.
  ASSERT_EQ(inCard<StatusBadge>("1700000000001", "setCard.status")->status(), "idle");
  // The background runner starts the set's run: its row, as that process writes it.
  BackupJob row(BackupJobFields{.id = "1765000000000", .backupSetId = "1700000000001", .backupSetName = "Documents",
                                .jobType = "incremental", .status = "running",
                                .startedAt = IsoTime::local(clock_.now() - std::chrono::seconds(90)),
                                .filesProcessed = 12, .filesTotal = 40, .bytesProcessed = 3 * 1048576,
                                .bytesUploaded = 2 * 1048576, .progressPercent = 30.0,
                                .currentPhase = std::string("uploading")});
  // Written straight to the database and not through the state, as another process would do it.
  // The page learns of it when the state polls the rows, which is why the clock must advance
  // before anything is checked.
  db_.saveBackupJob(row);
  advance(std::chrono::seconds(6));  // the poll of other processes' rows
  EXPECT_EQ(inCard<StatusBadge>("1700000000001", "setCard.status")->status(), "running");
  EXPECT_TRUE(shownInCard("1700000000001", "setCard.runNow"));
  EXPECT_FALSE(inCard<QPushButton>("1700000000001", "setCard.runNow")->isEnabled())
      << "this window cannot start or cancel that run";
  // Job cards are found by the job's id, not the set's.
  JobProgressCard* job = page_->jobCard("1765000000000");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->view().title, "Backing up: Documents");
  EXPECT_EQ(job->view().percent.value_or(QString()), "30%");
  ASSERT_EQ(job->view().metrics.size(), 3u);
  // 3 * 1048576 bytes processed give "3.0 MB", and 12 of 40 files agree with the row's 30 percent.
  // The 2 MB uploaded is a different figure and must not appear here.
  EXPECT_EQ(job->view().metrics[0].second, "3.0 MB (12 of 40 files)");
  // The row started 90 seconds before the clock's time at writing and the clock has moved on
  // since. Counting from when this window first saw the run would give a value near zero.
  EXPECT_NE(job->view().metrics[2].second, formatDurationMs(0)) << "elapsed counts from the row's start";
  shot(QStringLiteral("files_tab/run_of_another_process"));

  // Its next write moves the card at the next poll.
  db_.saveBackupJob(row.copyWith({.filesProcessed = 30, .bytesProcessed = 7 * 1048576, .progressPercent = 75.0}));
  // copyWith keeps the id and the start time, so the update belongs to the same run and its card
  // is moved on, not replaced by a second one.
  advance(std::chrono::seconds(5));
  EXPECT_EQ(page_->jobCard("1765000000000")->view().percent.value_or(QString()), "75%");
  // Its end: the card goes, the set can run here again.
  db_.saveBackupJob(row.copyWith({.status = "completed", .completedAt = IsoTime::local(clock_.now()),
                                  .progressPercent = 100.0}));
  advance(std::chrono::seconds(5));
  // A finished run has no job card, so the lookup returns null. The set's own card stays and can
  // start a run again.
  EXPECT_EQ(page_->jobCard("1765000000000"), nullptr);
  EXPECT_TRUE(inCard<QPushButton>("1700000000001", "setCard.runNow")->isEnabled());
}

// A last run that stored its point but ended with a warning (its earlier
// points are under a key this machine no longer has): the card says
// "Success" and shows the warning beneath, in the warning ink.
TEST_F(FilesTabTest, ALastRunThatWarnedShowsItsWarningOnTheCard) {
  setNow(kAfternoon);
  BackupSetFields set = fileFields("1700000000001", "Documents");
  // 600 seconds before now, the same moment at which the job row below says it was completed, so
  // the set's last run and that row describe one run.
  set.lastRun = localAt(kAfternoon.addSecs(-600));
  set.lastRunStatus = "completed";
  store(set);
  const std::string warning =
      "The earlier restore points of \"Documents\" on Corvane Cloud are encrypted under an earlier key that this "
      "machine no longer has. This run stored everything again; those points can be restored only with that "
      "earlier key (pass phrase).";
  // The warning exists only in this job row, as the error message of a run whose status is
  // "completed". The set's fields carry nothing of it, so the card must get it from the row.
  db_.saveBackupJob(BackupJob(BackupJobFields{.id = "1765000000000", .backupSetId = "1700000000001",
                                              .backupSetName = "Documents", .jobType = "incremental",
                                              .status = "completed",
                                              .startedAt = IsoTime::local(clock_.now() - std::chrono::seconds(660)),
                                              .completedAt = IsoTime::local(clock_.now() - std::chrono::seconds(600)),
                                              .errorMessage = warning}));
  openTab();
  advance(std::chrono::seconds(6));  // the poll of the job rows
  // A message on a completed run does not turn the badge into a failure.
  EXPECT_EQ(inCard<StatusBadge>("1700000000001", "setCard.status")->status(), "completed");
  ASSERT_TRUE(shownInCard("1700000000001", "setCard.warning"));
  EXPECT_EQ(inCard<QLabel>("1700000000001", "setCard.warning")->text().toStdString(), "Warning: " + warning);
  shot(QStringLiteral("last_run_warned"), QSize(1120, 700));
}

// One set goes through the rows in turn. Each row ends by resuming, so the next starts from an
// enabled set without a pause.
TEST_F(FilesTabTest, PauseForEachDurationThenResume) {
  const std::vector<PauseRow> rows = {
      {"an hour at 14:05", kAfternoon, 1, "\"Documents\" paused for 1 hour (resumes today 3:05 PM)",
       "Paused until today 3:05 PM"},
      {"an hour at 23:30", QDateTime(QDate(2026, 3, 5), QTime(23, 30)), 1,
       "\"Documents\" paused for 1 hour (resumes Mar 6, 12:30 AM)", "Paused until Mar 6, 12:30 AM"},
      {"4 hours", kAfternoon, 4, "\"Documents\" paused for 4 hours (resumes today 6:05 PM)",
       "Paused until today 6:05 PM"},
      {"24 hours", kAfternoon, 24, "\"Documents\" paused for 24 hours (resumes Mar 6, 2:05 PM)",
       "Paused until Mar 6, 2:05 PM"},
      {"a week", kAfternoon, 168, "\"Documents\" paused for 168 hours (resumes Mar 12, 2:05 PM)",
       "Paused until Mar 12, 2:05 PM"},
  };
  setNow(kAfternoon);
  store(fileFields("1700000000001", "Documents"));
  openTab();
  for (const PauseRow& row : rows) {
    SCOPED_TRACE(row.what);
    // The rows move the clock forward and back again (14:05, 23:30, 14:05). The page is synced
    // after each move so that it is drawn for the new time before the menu is opened.
    setNow(row.at);
    page_->sync();
    press(inCard("1700000000001", "setCard.pause"));
    QMenu* menu = card("1700000000001")->pauseMenu();
    ASSERT_TRUE(menu->isVisible()) << "the menu pops up";
    QStringList items;
    for (QAction* a : menu->actions()) items << a->text();
    EXPECT_EQ(items, QStringList({"Pause for 1 hour", "Pause for 4 hours", "Pause for 24 hours", "Pause for 1 week"}));
    // The entries are named after their hours: the week's is "setCard.pause.168" although its text
    // says "1 week".
    menu->findChild<QAction*>(QStringLiteral("setCard.pause.%1").arg(row.hours))->trigger();
    // Triggering the action from code does not close the popup as a click would, so it is hidden
    // here; an open popup would otherwise stay in front for the next steps.
    menu->hide();
    pump();
    EXPECT_EQ(lastMessage(), row.message);
    EXPECT_EQ(lastKind(), MessageKind::success);
    const auto stored = db_.getBackupSet("1700000000001");
    EXPECT_FALSE(stored->enabled());
    ASSERT_TRUE(stored->pausedUntil());
    // Compares the stored instant itself, apart from how it is worded: at 23:30 with 1 hour it is
    // 3600 seconds later, 00:30 on the next day.
    EXPECT_EQ(stored->pausedUntil()->time, SystemTime(std::chrono::milliseconds(row.at.addSecs(row.hours * 3600LL).toMSecsSinceEpoch())));
    EXPECT_EQ(inCard<Chip>("1700000000001", "setCard.paused")->text(), row.chip);
    // Two rows pause for one hour; the time as well picks the first, so the picture is taken once.
    if (row.hours == 1 && row.at == kAfternoon) shot(QStringLiteral("paused"));
    press(inCard("1700000000001", "setCard.resume"));
    EXPECT_EQ(lastMessage(), "\"Documents\" resumed");
    EXPECT_TRUE(db_.getBackupSet("1700000000001")->enabled());
    // Resuming must clear the end as well as switch the set on. An end left behind would still
    // mark the set as paused.
    EXPECT_FALSE(db_.getBackupSet("1700000000001")->pausedUntil());
  }
}

TEST_F(FilesTabTest, APauseThatRunsOutRedrawsTheCardAndTheSchedulerEndsIt) {
  setNow(kAfternoon);
  store(fileFields("1700000000001", "Documents"));
  openTab();
  press(inCard("1700000000001", "setCard.pause"));
  card("1700000000001")->pauseMenu()->findChild<QAction*>(QStringLiteral("setCard.pause.1"))->trigger();
  pump();
  ASSERT_TRUE(shownInCard("1700000000001", "setCard.paused"));
  // 59 of the 60 minutes: the chip must not go early.
  advance(std::chrono::minutes(59));
  EXPECT_TRUE(shownInCard("1700000000001", "setCard.paused"));
  // 62 minutes in all, two past the end. The page redraws for the end by itself, so the chip must
  // be gone whether or not the scheduler has run.
  advance(std::chrono::minutes(3));
  EXPECT_FALSE(shownInCard("1700000000001", "setCard.paused"));
  EXPECT_TRUE(shownInCard("1700000000001", "setCard.status"));
  // Ending the pause in the store is the scheduler's work, so it is checked only where the
  // scheduler runs; the redraw above is checked in either case.
  if (appState().scheduler().running()) {
    // The pass reads on the database lane and decides on the loop.
    EXPECT_TRUE(pumpUntil([&] { return db_.getBackupSet("1700000000001")->enabled(); }))
        << "the scheduler's pass ended the pause";
    // A separate wait, because the stored row changes first and the card follows once the page has
    // heard of the change.
    EXPECT_TRUE(pumpUntil([&] { return inCard<QPushButton>("1700000000001", "setCard.runNow")->isEnabled(); }));
  }
}

TEST_F(FilesTabTest, TheLogOpensOrItsPathIsShownForEightSeconds) {
  BackupSetFields f = fileFields("1700000000001", "Documents");
  f.lastRunLogPath = "/var/log/corvane/run-1.log";
  store(f);
  openTab();
  // Messages are compared with this count, so those from opening the tab do not matter.
  const std::size_t before = presenter_.messages.size();
  pressIn("1700000000001", "setCard.log");
  // The opener runs on a worker.
  ASSERT_TRUE(pumpUntil([&] { return logsOpened().size() == 1; }));
  EXPECT_EQ(logsOpened(), std::vector<std::string>{"/var/log/corvane/run-1.log"});
  // The opener has been called, but its result still has to come back to the GUI thread. Pumping
  // lets a wrong message arrive before its absence is checked.
  pump();
  EXPECT_EQ(presenter_.messages.size(), before);
  // From here the fixture's opener reports failure. The page must then give the path in the
  // message, so that the user can find the file by hand.
  logOpens_ = false;
  pressIn("1700000000001", "setCard.log");
  ASSERT_TRUE(pumpUntil([&] { return presenter_.messages.size() > before; }));
  EXPECT_EQ(lastMessage(), "Could not open log. File path: /var/log/corvane/run-1.log");
  ASSERT_FALSE(presenter_.messages.empty());
  EXPECT_EQ(presenter_.messages.back().duration, std::chrono::seconds(8));
}

TEST_F(FilesTabTest, DeleteOpensTheSharedDialogAndCancellingKeepsTheSet) {
  store(fileFields("1700000000001", "Documents"));
  openTab();
  pressIn("1700000000001", "setCard.delete");
  ASSERT_NE(presenter_.current(), nullptr);
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel")));
  pump();
  EXPECT_TRUE(db_.getBackupSet("1700000000001"));
  pressIn("1700000000001", "setCard.delete");
  ASSERT_TRUE(presenter_.press(QStringLiteral("Delete")));
  // Waits for both the row and the card to go, since the deletion and the redraw do not happen in
  // one step.
  ASSERT_TRUE(pumpUntil([&] { return !db_.getBackupSet("1700000000001") && !card("1700000000001"); }));
  // The deleted set was the last one, so the empty card returns.
  EXPECT_TRUE(shown("backup.empty"));
}

// The account refuses the deletion (down for maintenance): the set and its
// card stay, and the page says that nothing was deleted and why until the
// user dismisses it, not in a message that goes by itself. A later try,
// with the account back, deletes it.
TEST_F(FilesTabTest, ADeletionTheAccountRefusesSaysSoInThePageUntilDismissed) {
  store(fileFields("1700000000001", "Documents"));
  openTab();
  // Answers one deletion with 503. The second try further down is not affected by it and gets the
  // server's ordinary answer.
  replyOnce("DELETE", "/backup-sets-sync", R"({"error":"maintenance"})", 503);
  const std::size_t messages = presenter_.messages.size();
  pressIn("1700000000001", "setCard.delete");
  ASSERT_TRUE(presenter_.press(QStringLiteral("Delete")));
  // Searches for the notice on each try and allows for null, as it need not exist before there is
  // something to say.
  const auto noticeShown = [this] {
    const auto* n = page_->findChild<NoticeBox*>(QStringLiteral("screen.backupFiles.notice"));
    return n && n->isVisible();
  };
  ASSERT_TRUE(pumpUntil(noticeShown));
  const auto* notice = page_->findChild<NoticeBox*>(QStringLiteral("screen.backupFiles.notice"));
  EXPECT_EQ(notice->title(), QStringLiteral("Nothing was deleted"));
  EXPECT_EQ(notice->text(), QStringLiteral("The account refused to delete \"Documents\" (ApiException(503): maintenance). "
                                           "The set and everything it stored are kept; try deleting it again later."));
  EXPECT_EQ(presenter_.messages.size(), messages) << "no message that goes by itself";
  EXPECT_TRUE(db_.getBackupSet("1700000000001"));
  EXPECT_NE(card("1700000000001"), nullptr);
  // It is in view wherever the list is, and stays.
  EXPECT_TRUE(notice->visibleRegion().boundingRect().contains(notice->rect().adjusted(0, 0, -1, -1)));
  advance(std::chrono::minutes(1));
  EXPECT_TRUE(notice->isVisible());
  shot(QStringLiteral("delete_refused_by_account"));
  // Dismissing hides the notice and does not delete it; the same pointer is used again after the
  // second try.
  press(notice->findChild<QPushButton*>(QStringLiteral("screen.backupFiles.notice.dismiss")));
  EXPECT_FALSE(notice->isVisible());

  pressIn("1700000000001", "setCard.delete");
  ASSERT_TRUE(presenter_.press(QStringLiteral("Delete")));
  ASSERT_TRUE(pumpUntil([&] { return !db_.getBackupSet("1700000000001") && !card("1700000000001"); }));
  EXPECT_FALSE(notice->isVisible());
}

// A take-over of this machine whose answer from the account was lost (and
// could not be read back) leaves the set running nowhere until it is
// settled: its card says so, beside "Take over".
TEST_F(FilesTabTest, ATakeOverNotSettledYetIsSaidOnTheSetsCard) {
  const std::string id = "1700000000004";
  BackupSetFields theirs = fileFields(id, "Reception PC");
  theirs.isRemoteMirror = true;
  theirs.remoteDirty = false;
  // Recorded before the set is stored and the tab opened, so the first drawing of the card already
  // finds it. The record is tied to the set's id and the signed-in user.
  recordTakeOverPending(db_, {.setId = id, .takenOverAt = "2026-03-05T13:40:00Z", .storeUser = userId_});
  store(theirs);
  openTab();
  ASSERT_TRUE(shownInCard(id, "setCard.takenOver"));
  EXPECT_TRUE(inCard<QLabel>(id, "setCard.takenOver")->text().startsWith(
      QStringLiteral("This machine's take-over of it is not settled yet")));
  // The button remains beside the text, so the user can try again. A mirrored set without such a
  // record shows the button but not the text, as the next test checks.
  EXPECT_TRUE(shownInCard(id, "setCard.takeOver"));
  shot(QStringLiteral("take_over_not_settled"));
}

// Another device's set: "Take over" asks first and says what it does;
// while a backup of the set holds a fresh lock at its destination nothing
// changes and the page says why until dismissed; then the set is this
// machine's, here and at the account, and its card runs it.
TEST_F(FilesTabTest, TakeOverAsksFirstIsRefusedWhileTheSetRunsElsewhereThenMakesItThisMachines) {
  const std::string id = "1700000000003";
  // A real folder, because the take-over looks for lock files at the set's destination.
  const std::filesystem::path dest = scratch() / "their-dest";
  std::filesystem::create_directories(dest);
  BackupSetFields theirs = fileFields(id, "Reception PC");
  theirs.destinations = {DestinationConfig(BackupDestination::localPc, dest.string())};
  theirs.isRemoteMirror = true;
  theirs.remoteDirty = false;
  store(theirs);
  // The account's row, as the other device pushed it.
  server_->query("INSERT INTO backup_sets (id, user_id, row, updated_at) VALUES (?, ?, ?, '2026-01-01T00:00:00.000Z')",
                 nlohmann::json::array({id, userId_, backupSetToServerRow(*db_.getBackupSet(id)).dump()}));
  openTab();
  ASSERT_TRUE(shownInCard(id, "setCard.takeOver"));
  EXPECT_FALSE(shownInCard(id, "setCard.takenOver"));

  // The prefix is set for this one press and cleared right after, so it does not carry over to the
  // dialogs opened later in the test.
  presenter_.setShotPrefix(QStringLiteral("files_tab"));
  pressIn(id, "setCard.takeOver");
  presenter_.setShotPrefix({});
  ASSERT_NE(presenter_.current(), nullptr);
  // Refers to the journal's latest entry, so it is read here, before another dialog adds one.
  const DialogRecord& asked = presenter_.journal.back();
  EXPECT_EQ(asked.objectName, QStringLiteral("takeOverSet"));
  EXPECT_EQ(asked.title, QStringLiteral("Take over \"Reception PC\"?"));
  EXPECT_TRUE(asked.labels.join(' ').contains(QStringLiteral("This machine runs \"Reception PC\" from now on")))
      << asked.labels.join(' ').toStdString();
  EXPECT_EQ(asked.buttons, QStringList({QStringLiteral("Cancel"), QStringLiteral("Take Over")}));
  shot(QStringLiteral("take_over_button"));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel")));
  pump();
  // Asking alone changes nothing: after Cancel the set still belongs to the other device.
  EXPECT_TRUE(db_.getBackupSet(id)->ownedByAnotherDevice());

  // The other device backs it up now.
  const std::filesystem::path locks = dest / "users" / userId_ / "sets" / id / "locks";
  std::filesystem::create_directories(locks);
  LockRecord lock;
  lock.host = "reception-pc";
  lock.pid = 4242;
  lock.runId = "1765000000000";
  // The system's real time, so that the lock counts as fresh.
  lock.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The unnamed stream is closed at the end of this statement, so the whole lock is on disk before
  // the button is pressed.
  std::ofstream(locks / "backup-1765000000000-0123456789abcdef.lock") << lockBody(lock);
  pressIn(id, "setCard.takeOver");
  ASSERT_TRUE(presenter_.press(QStringLiteral("Take Over")));
  const auto noticeShown = [this] {
    const auto* n = page_->findChild<NoticeBox*>(QStringLiteral("screen.backupFiles.notice"));
    return n && n->isVisible();
  };
  ASSERT_TRUE(pumpUntil(noticeShown));
  const auto* notice = page_->findChild<NoticeBox*>(QStringLiteral("screen.backupFiles.notice"));
  EXPECT_EQ(notice->title(), QStringLiteral("\"Reception PC\" was not taken over"));
  // The host and the process number come from the lock's content, which shows that the lock was
  // read and not merely noticed. The text goes on after the bracket, so only its beginning is
  // compared.
  EXPECT_TRUE(notice->text().startsWith(
      QStringLiteral("\"Reception PC\" is running now: a backup by reception-pc (pid 4242) on Local PC (")))
      << notice->text().toStdString();
  EXPECT_TRUE(db_.getBackupSet(id)->ownedByAnotherDevice());
  shot(QStringLiteral("take_over_refused"));

  // Its run ended: taken over.
  std::filesystem::remove_all(locks);
  pressIn(id, "setCard.takeOver");
  ASSERT_TRUE(presenter_.press(QStringLiteral("Take Over")));
  ASSERT_TRUE(pumpUntil([&] { return !db_.getBackupSet(id)->ownedByAnotherDevice(); }));
  // The stored row changes before the card is redrawn, so the card gets a wait of its own. The
  // button checks below rely on that redraw.
  ASSERT_TRUE(pumpUntil([&] { return !shownInCard(id, "setCard.otherDevice"); }));
  EXPECT_FALSE(notice->isVisible()) << "a new try dismisses the notice of the earlier one";
  EXPECT_FALSE(shownInCard(id, "setCard.takeOver"));
  EXPECT_TRUE(inCard<QPushButton>(id, "setCard.runNow")->isEnabled());
  EXPECT_TRUE(inCard<QPushButton>(id, "setCard.edit")->isEnabled());
  EXPECT_EQ(lastMessage(), QStringLiteral("\"Reception PC\" is this machine's now; it runs here on its schedule."));
  // Asks the account's own row, since ownership changed on this machine alone would leave the
  // other device still in charge of the set.
  const nlohmann::json row = server_->query(
      "SELECT json_extract(row, '$.owning_device_id') AS owner FROM backup_sets WHERE id = ?", nlohmann::json::array({id}));
  EXPECT_EQ(row[0]["owner"], deviceId_);
}

}  // namespace
}  // namespace corvane::ui::testing
