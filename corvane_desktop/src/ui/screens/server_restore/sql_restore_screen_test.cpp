// The SQL Server restore page driven through its widgets with scripted ports:
// the chain summary by the runner's own rule at every stop point, the
// listing's fallbacks, what a run is handed (chain, stop time, file moves),
// the result of a run that skipped selected databases, a runner that raises
// before any work, and a cancel in the middle of a run.
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QTimeEdit>
#include <QtWidgets/QCalendarWidget>
#include <QtCore/QRegularExpression>
#include <QtGui/QAccessible>

#include <thread>

#include "common/errors.h"
#include "ui/screens/server_restore/sql_restore_test_fixture.h"
#include "ui/screens/server_restore/sql_restore_widgets.h"
#include "ui/testkit/card_fit.h"
#include "ui/testkit/screenshot.h"
#include "ui/widgets/circular_progress.h"

namespace corvane::ui::testing {
namespace {

// Full, differential, log, log, differential, log of Sales and HR.
std::vector<ManifestInfo> sixRuns() {
  // `b` comes by value, so the nameless template can be copied as HR and then reused as Sales.
  // Both databases share the same numbers, so each run gives one chain that holds for both, listed
  // in the order Sales, HR.
  const auto both = [](DbBackup b) {
    DbBackup hr = b;
    hr.name = "HR";
    b.name = "Sales";
    return std::vector<DbBackup>{b, hr};
  };
  // The numbers make one consistent history. Both differentials end in 150, the full's own third
  // number, which ties them to that full. The logs join end to end: 100 to 450, 450 to 600, 600 to
  // 800. The first differential ends at 400, inside the first log, and the second at 700, inside
  // the last log. Changing one number can break the chains the tests expect at several stop
  // points.
  return {sqlPoint(0, both({"", "full", 100, 200, 150, std::nullopt})),
          sqlPoint(10, both({"", "differential", 300, 400, 350, 150})),
          sqlPoint(20, both({"", "log", 100, 450, 0, std::nullopt})),
          sqlPoint(30, both({"", "log", 450, 600, 0, std::nullopt})),
          sqlPoint(40, both({"", "differential", 650, 700, 680, 150})),
          sqlPoint(50, both({"", "log", 600, 800, 0, std::nullopt}))};
}

// Drives one page at a time through its object names. A test fills `scripted_` first, then opens a
// page over its ports, works the widgets and reads back the requests that the scripted run
// recorded. Widgets are looked up again for each use, since a closed page and its successor carry
// the same names.
class SqlRestoreScreenTest : public UiTest {
 protected:
  // The listing starts when the page is first shown, so `scripted_.listed` and
  // `scripted_.listError` must be set before this call. The pump lets the page show itself. Tests
  // that use worker threads must still wait for the listing to answer.
  SqlRestoreScreen* open(const ManifestInfo& point) {
    page_ = openSqlRestore(app().pages(), point, scripted_.ports());
    pump();
    return page_.data();
  }
  // Finds hidden widgets as well, so a result here says that the widget exists, not that the user
  // sees it; `shown` answers that. A miss is recorded as a failure but does not stop the test, and
  // the caller gets null.
  template <class W = QWidget>
  W* on(const QString& name) const {
    W* w = page_ ? page_->findChild<W*>(name) : nullptr;
    EXPECT_NE(w, nullptr) << name.toStdString();
    return w;
  }
  bool shown(const QString& name) const {
    QWidget* w = page_ ? page_->findChild<QWidget*>(name) : nullptr;
    // Asks whether the widget would be visible if the page were, so a hidden box between it and
    // the page counts as hidden while the window's own state does not matter. A name that does not
    // exist also reads as not shown, without a failure.
    return w && w->isVisibleTo(page_);
  }
  // Clicks a button of this page (a closed page is deleted only later, so
  // the window may still hold its namesakes).
  void press(const QString& name) {
    auto* button = on<QAbstractButton>(name);
    ASSERT_NE(button, nullptr);
    // `click()` does nothing on a disabled button, so without this check the test would fail
    // later, at a place that does not show the cause. The assertion leaves only this helper; the
    // calling test goes on.
    ASSERT_TRUE(button->isEnabled()) << name.toStdString();
    button->click();
    pump();
  }
  // Only for labels: a button or check box of that name is not found, and its text has to be read
  // through `on` with its own type.
  QString text(const QString& name) const { return on<QLabel>(name)->text(); }
  // The index is 0 for the selection, 1 while a run is active and 2 for the result. The page must
  // still exist.
  int panel() const { return page_->findChild<QStackedWidget*>()->currentIndex(); }
  void chooseStop(int index) {
    auto* box = on<QComboBox>(QStringLiteral("sqlRestore.stopPoint"));
    box->setCurrentIndex(index);
    // `setCurrentIndex` does not raise `activated`, which Qt sends for a user's choice only, so it
    // is raised by hand to make the change count as one the user made.
    emit box->activated(index);
    pump();
  }
  void type(const QString& name, const QString& text) {
    auto* field = on<QLineEdit>(name);
    // A field may already hold text, as the target does, and typed keys would be added to it. Key
    // clicks are used instead of `setText` so that the field reports an edit by the user.
    field->clear();
    QTest::keyClicks(field, text);
  }
  SqlRestoreRequest lastRequest() {
    // The scripted run may record its request on a worker thread, so the list is read under its
    // lock. The request is returned as a copy and stays valid after the lock is released or
    // another run is added.
    std::lock_guard<std::mutex> lock(scripted_.mu);
    // `back()` on an empty vector is undefined, so a run that never started is raised as an error,
    // which the test framework reports as a failure.
    if (scripted_.requests.empty()) throw std::runtime_error("no run was started");
    return scripted_.requests.back();
  }
  void runAndWait() {
    press(QStringLiteral("sqlRestore.run"));
    // Waits for both ends of a run: the result panel on the page and the job gone from the app
    // state. `page_` is tested first because `panel` dereferences it. A cancelled run goes back to
    // panel 0 and a refused one stays there, so tests of those wait on conditions of their own.
    ASSERT_TRUE(pumpUntil([&] { return page_ && panel() == 2 && !appState().hasActiveRestores(); }));
  }

  ScriptedSeams scripted_;
  // Becomes null by itself when the page is deleted, which happens some time after it is closed.
  // Until then it still points at the closed page, and `open` replaces it with the next one.
  QPointer<SqlRestoreScreen> page_;
};

TEST_F(SqlRestoreScreenTest, TheChainSummaryFollowsTheRunnersRuleAtEveryStopPoint) {
  startApp();
  scripted_.listed = sixRuns();
  // The page is opened on the newest of the six, so its own point (index 5) differs from the stop
  // point chosen for the run below (index 3). Only then can the test tell the two keys apart.
  open(scripted_.listed.back());
  ASSERT_TRUE(shown(QStringLiteral("sqlRestore.single")));
  EXPECT_FALSE(shown(QStringLiteral("sqlRestore.stopPoint"))) << "the stop point belongs to chain mode";
  press(QStringLiteral("sqlRestore.chain"));
  pump();
  auto* box = on<QComboBox>(QStringLiteral("sqlRestore.stopPoint"));
  ASSERT_EQ(box->count(), 6);
  EXPECT_EQ(box->currentIndex(), 5) << "the page's own point is the first stop point";
  EXPECT_TRUE(box->itemText(2).endsWith(QStringLiteral("  ·  LOG")));
  shoot(page_, QStringLiteral("sql_restore/selection_chain"), QSize(1000, 1100));
  // The runner starts from the full, takes the newest differential that the
  // stop point can follow and only the logs that continue it: a walk back to
  // the full would list all six at the last log.
  const std::vector<std::pair<int, QString>> cases = {
      {0, "Will apply 1 full backup in sequence."},
      {1, "Will apply 1 full + 1 differential backups in sequence."},
      {2, "Will apply 1 full + 1 differential + 1 log backups in sequence."},
      {3, "Will apply 1 full + 1 differential + 2 log backups in sequence."},
      {4, "Will apply 1 full + 1 differential backups in sequence."},
      {5, "Will apply 1 full + 1 differential + 1 log backups in sequence."},
  };
  // Traced by the numbers in `sixRuns`: at stop 3 the first differential ends at 400, the log from
  // 100 to 450 covers that, and the log from 450 to 600 continues it, which makes two logs. At
  // stop 5 the second differential ends at 700, inside the log from 600 to 800, so that single log
  // is enough and the two older ones are left out.
  for (const auto& [stop, summary] : cases) {
    SCOPED_TRACE(stop);
    chooseStop(stop);
    EXPECT_EQ(text(QStringLiteral("sqlRestore.chainSummary")), summary);
    EXPECT_FALSE(shown(QStringLiteral("sqlRestore.noFullWarning")));
    // A moment can be chosen only inside a log, and the logs stand at 2, 3 and 5.
    EXPECT_EQ(shown(QStringLiteral("sqlRestore.stopAtBox")), stop == 2 || stop == 3 || stop == 5);
  }
  // The loop left the page at stop 5, which is also its own point; a run from there could not show
  // which of the two keys was handed on.
  chooseStop(3);
  press(QStringLiteral("sqlRestore.run"));
  ASSERT_TRUE(pumpUntil([&] { return !appState().hasActiveRestores() && panel() == 2; }));
  const SqlRestoreRequest r = lastRequest();
  EXPECT_EQ(r.manifestKey, scripted_.listed[3].key) << "a chain run reaches the stop point";
  // `point` stays the page's own restore point even in a chain run; `manifestKey` alone carries
  // the stop point.
  EXPECT_EQ(r.point.key, scripted_.listed[5].key);
  EXPECT_FALSE(r.options.stopAt);
  // Nothing was unticked, so both databases are handed on. The set sorts them, which is why HR
  // comes first here although the point lists Sales first.
  EXPECT_EQ(r.options.databases, (std::set<std::string>{"HR", "Sales"}));
  EXPECT_EQ(r.options.targetInstance, "SRV01");
}

TEST_F(SqlRestoreScreenTest, AStopTimeIsPickedAsDateThenTimeAndResetByANonLogStopPoint) {
  startApp();
  scripted_.listed = sixRuns();
  open(scripted_.listed.back());
  press(QStringLiteral("sqlRestore.chain"));
  chooseStop(3);  // a log
  EXPECT_FALSE(shown(QStringLiteral("sqlRestore.stopAtButton")));
  press(QStringLiteral("sqlRestore.stopAtBox"));
  EXPECT_EQ(on<QPushButton>(QStringLiteral("sqlRestore.stopAtButton"))->text(), QStringLiteral("Pick stop datetime"));

  // Dismissing either picker changes nothing.
  press(QStringLiteral("sqlRestore.stopAtButton"));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel")));
  pump();
  EXPECT_EQ(on<QPushButton>(QStringLiteral("sqlRestore.stopAtButton"))->text(), QStringLiteral("Pick stop datetime"));

  press(QStringLiteral("sqlRestore.stopAtButton"));
  // The date picker is the presenter's current dialog at this point. Once its OK has been pumped,
  // the time picker takes its place, so `current()` has to be asked again for the time field.
  auto* calendar = presenter_.current()->findChild<QCalendarWidget*>(QStringLiteral("datePicker.calendar"));
  ASSERT_NE(calendar, nullptr);
  EXPECT_EQ(calendar->selectedDate(), qDateTime(scripted_.listed[3].completedAt.time).date())
      << "the picker starts at the stop point's time";
  ASSERT_TRUE(presenter_.press(QStringLiteral("OK")));
  pump();
  presenter_.current()->findChild<QTimeEdit*>(QStringLiteral("timePicker.time"))->setTime(QTime(21, 35));
  ASSERT_TRUE(presenter_.press(QStringLiteral("OK")));
  pump();
  // The expected moment joins the date the calendar started on, left unchanged, with the time
  // typed in. The button shows it to the minute, so it ends in 21:35.
  const QDateTime picked(qDateTime(scripted_.listed[3].completedAt.time).date(), QTime(21, 35));
  EXPECT_EQ(on<QPushButton>(QStringLiteral("sqlRestore.stopAtButton"))->text(),
            QStringLiteral("Stop at %1").arg(picked.toString(QStringLiteral("yyyy-MM-dd HH:mm"))));
  runAndWait();
  // The optional is checked before the next line reads it, since reading an empty one is
  // undefined.
  ASSERT_TRUE(lastRequest().options.stopAt);
  EXPECT_EQ(*lastRequest().options.stopAt, fromQDateTime(picked));
  EXPECT_EQ(lastRequest().manifestKey, scripted_.listed[3].key);

  // A differential stop point clears the time; back on a log nothing is ticked.
  presenter_.closePage(page_);
  pump();
  open(scripted_.listed.back());
  press(QStringLiteral("sqlRestore.chain"));
  chooseStop(3);
  press(QStringLiteral("sqlRestore.stopAtBox"));
  // Index 4 is a differential, which has no moments to stop at. Going on to index 5, another log,
  // shows that the tick was really cleared and not just hidden with its box.
  chooseStop(4);
  EXPECT_FALSE(shown(QStringLiteral("sqlRestore.stopAtBox")));
  chooseStop(5);
  EXPECT_FALSE(on<QCheckBox>(QStringLiteral("sqlRestore.stopAtBox"))->isChecked());
  // Ticked without a time: none is handed on.
  press(QStringLiteral("sqlRestore.stopAtBox"));
  runAndWait();
  EXPECT_FALSE(lastRequest().options.stopAt);
}

TEST_F(SqlRestoreScreenTest, ALogStopPointWithoutAFullShowsTheWarning) {
  startApp();
  // The two logs join at 450, so the absent full is the one reason the chain is empty. The page's
  // own point is the second log, which makes it the first stop point.
  scripted_.listed = {sqlPoint(0, {{"Sales", "log", 100, 450, 0, std::nullopt}}),
                      sqlPoint(10, {{"Sales", "log", 450, 600, 0, std::nullopt}})};
  open(scripted_.listed[1]);
  press(QStringLiteral("sqlRestore.chain"));
  pump();
  EXPECT_TRUE(shown(QStringLiteral("sqlRestore.noFullWarning")));
  EXPECT_EQ(text(QStringLiteral("sqlRestore.chainSummary")), QStringLiteral("Empty chain."));
  EXPECT_TRUE(text(QStringLiteral("sqlRestore.chainProblems")).startsWith(QStringLiteral("Sales: no stored full")));
  shoot(page_, QStringLiteral("sql_restore/no_full_warning"), QSize(1000, 900));
}

TEST_F(SqlRestoreScreenTest, WithoutChainOptionsTheRunRestoresThePagesPointAlone) {
  struct Case {
    const char* name;
    std::vector<ManifestInfo> listed;
    std::optional<std::string> error;
    const char* shownText;
  };
  // A log is used on purpose: the page must hand on just this key even for a point that would need
  // others before it in a chain.
  const ManifestInfo point = sixRuns()[3];
  // Two of the cases leave a single usable candidate, by different ways, and the third leaves none
  // because the listing fails. In each the chain choice is hidden and the run has to reach the
  // page's own point without a stop time.
  const std::vector<Case> cases = {
      {"one candidate", {point}, std::nullopt, "sqlRestore.oneBackup"},
      {"other sources only", {sixRuns()[0], point}, std::nullopt, "sqlRestore.oneBackup"},
      {"listing fails", {}, std::string("share unreachable"), "sqlRestore.pointError"},
  };
  startApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both values are set anew in each case, so an error or a list from the case before does not
    // carry over; assigning an empty optional clears the error.
    scripted_.listed = c.listed;
    scripted_.listError = c.error;
    if (std::string(c.name) == "other sources only") {
      // Gives the other point a different source server, so two points are listed but one is left
      // as a candidate. The change is made on the scripted copy, before the page opens and lists
      // it.
      scripted_.listed[0].manifest["instance"]["connection_target"] = "SRV02";
    }
    open(point);
    EXPECT_FALSE(shown(QStringLiteral("sqlRestore.chain")));
    if (c.shownText) {
      EXPECT_TRUE(shown(QString::fromLatin1(c.shownText)));
    }
    if (c.error) {
      EXPECT_EQ(text(QStringLiteral("sqlRestore.pointError")),
                QStringLiteral("Couldn't load chain options: share unreachable. Falling back to single-point restore."));
    }
    runAndWait();
    EXPECT_EQ(lastRequest().manifestKey, point.key);
    EXPECT_FALSE(lastRequest().options.stopAt);
    presenter_.closePage(page_);
    pump();
  }
}

TEST_F(SqlRestoreScreenTest, TheFileMovesHandedOnAreTheCompleteRowsLaterRowsWinning) {
  struct Row {
    int database;  // index in the drop-down
    QString logical, path;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    bool untickHr;  // after the rows are made
    std::map<std::string, std::string> expected;
  };
  // A complete row becomes the key "database:logical" with its path as the value, both trimmed. In
  // the duplicate case " Sales " and "Sales" both give "Sales:Sales", so the second row's path
  // replaces D:\a.mdf. A row without a logical name or without a path is dropped. Database index 0
  // is HR and 1 is Sales.
  const std::vector<Case> cases = {
      {"none", {}, false, {}},
      {"incomplete rows", {{0, "HR", ""}, {1, "", "D:\\x.mdf"}}, false, {}},
      {"duplicate key",
       {{1, " Sales ", "D:\\a.mdf"}, {1, "Sales", " E:\\b.mdf "}},
       false,
       {{"Sales:Sales", "E:\\b.mdf"}}},
      {"unselected database", {{0, "HR_log", "D:\\hr.ldf"}}, true, {{"HR:HR_log", "D:\\hr.ldf"}}},
  };
  startApp();
  const ManifestInfo point = sqlPoint(0, {{"Sales", "full", 100, 200, 150, std::nullopt},
                                          {"HR", "full", 100, 200, 150, std::nullopt}});
  scripted_.listed = {point};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(point);
    press(QStringLiteral("sqlRestore.movesToggle"));
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      press(QStringLiteral("sqlRestore.addMove"));
      // Rows are numbered from 0 on each newly opened page, so the loop index is also the row's
      // number in the object names.
      const QString row = QStringLiteral("sqlRestore.move.%1").arg(i);
      auto* db = on<QComboBox>(row + ".database");
      EXPECT_EQ(db->itemText(0), QStringLiteral("HR")) << "names in character-code order";
      db->setCurrentIndex(c.rows[i].database);
      emit db->activated(c.rows[i].database);
      type(row + ".logical", c.rows[i].logical);
      type(row + ".path", c.rows[i].path);
    }
    if (c.untickHr) {
      // Two orders meet here: the database check boxes follow the restore point, Sales then HR, so
      // HR is `db.1`, while the drop-down is sorted and has HR at 0.
      press(QStringLiteral("sqlRestore.db.1"));
      EXPECT_EQ(on<QComboBox>(QStringLiteral("sqlRestore.move.0.database"))->currentIndex(), -1)
          << "a row of a database no longer selected shows no name";
    }
    if (std::string(c.name) == "duplicate key") shoot(page_, QStringLiteral("sql_restore/file_moves"), QSize(1000, 1300));
    runAndWait();
    // In the last case HR was unticked before the run, yet its move is still expected: unticking a
    // database changes what the row shows, not what is handed on.
    EXPECT_EQ(lastRequest().options.moves, c.expected);
    presenter_.closePage(page_);
    pump();
  }
}

TEST_F(SqlRestoreScreenTest, SelectedDatabasesTheReachedPointLacksAreShownAsFailures) {
  startApp();
  // The stop point holds Sales only; the page's point holds both.
  scripted_.listed = {sqlPoint(0, {{"Sales", "full", 100, 200, 150, std::nullopt}}),
                      sqlPoint(10, {{"Sales", "full", 300, 400, 350, std::nullopt},
                                    {"HR", "full", 300, 400, 350, std::nullopt}})};
  // The runner reports just the databases it found in the point it reached, so HR is absent from
  // its answer without any error. The page has to compare the reports with the selected names and
  // add the missing one itself.
  scripted_.answer = [](const SqlRestoreRequest& r, const CancellationToken&,
                        const std::function<void(const SqlRestoreProgress&)>&, std::vector<SqlDatabaseRestoreReport>&) {
    // The runner's empty success: only what the reached point holds.
    SqlRestoreResult result;
    result.connectionTarget = r.options.targetInstance;
    result.reports.push_back({"Sales", "full", 4096, true, std::nullopt, std::nullopt});
    return result;
  };
  open(scripted_.listed[1]);
  press(QStringLiteral("sqlRestore.chain"));
  // The first point holds no HR, although HR stays ticked from the page's own point. The page
  // warns of it before the run and has to count it as a failure afterwards.
  chooseStop(0);
  EXPECT_TRUE(text(QStringLiteral("sqlRestore.chainProblems")).contains(QStringLiteral("HR: not in this stop point")));
  runAndWait();
  ASSERT_EQ(panel(), 2);
  // The one report that came back is a success; the title says "with errors" because of the
  // database the page added.
  EXPECT_EQ(text(QStringLiteral("sqlRestore.summaryTitle")), QStringLiteral("Restore completed with errors"));
  EXPECT_EQ(text(QStringLiteral("sqlRestore.summaryLine")),
            QStringLiteral("Restored to SRV01\nNot in the restore point reached, so not restored: HR"));
  // Report 0 is the runner's own, its 4096 bytes shown as 4.0 KB. Report 1 is the tile the page
  // made for HR.
  EXPECT_EQ(text(QStringLiteral("sqlRestore.report.0.line")), QStringLiteral("Restored 4.0 KB"));
  EXPECT_EQ(text(QStringLiteral("sqlRestore.report.1.line")),
            QStringLiteral("Failed: not in the restore point reached, so nothing was restored"));
  shoot(page_, QStringLiteral("sql_restore/result_missing"), QSize(1000, 700));
}

TEST_F(SqlRestoreScreenTest, ARunnerThatRaisesBeforeAnyWorkEndsOnTheFailureForm) {
  startApp();
  const ManifestInfo point = sixRuns()[0];
  scripted_.listed = {point};
  scripted_.answer = [](const SqlRestoreRequest&, const CancellationToken&,
                        const std::function<void(const SqlRestoreProgress&)>&,
                        std::vector<SqlDatabaseRestoreReport>&) -> SqlRestoreResult {
    throw StateError("SQL Server restores run on the SQL Server's own machine: target \"OTHER\" is not this computer "
                     "(SRV01).");
  };
  open(point);
  EXPECT_EQ(text(QStringLiteral("sqlRestore.targetNote")),
            QStringLiteral("Another instance on this computer; SQL Server restores run on the server's own machine"));
  // The spaces around the name are typed on purpose: the request must carry the trimmed "OTHER".
  type(QStringLiteral("sqlRestore.target"), QStringLiteral("  OTHER "));
  // Passes only if a run that raised still ends its job and reaches the result panel, since the
  // helper waits for both.
  runAndWait();
  EXPECT_EQ(lastRequest().options.targetInstance, "OTHER");
  ASSERT_EQ(panel(), 2) << "never left on the restoring panel";
  EXPECT_EQ(text(QStringLiteral("sqlRestore.summaryTitle")), QStringLiteral("Restore failed"));
  EXPECT_TRUE(text(QStringLiteral("sqlRestore.summaryLine")).contains(QStringLiteral("is not this computer")));
  EXPECT_FALSE(appState().hasActiveRestores());
  shoot(page_, QStringLiteral("sql_restore/result_failed"), QSize(1000, 500));
}

TEST_F(SqlRestoreScreenTest, CancellingDuringTheSecondOfThreeDatabasesNamesTheFinishedOne) {
  // The scripted run waits for a cancel that this thread has to press, so the run needs a thread
  // of its own.
  useWorkerThreads();
  startApp();
  const ManifestInfo point = sqlPoint(0, {{"A", "full", 1, 2, 1, std::nullopt},
                                          {"B", "full", 1, 2, 1, std::nullopt},
                                          {"C", "full", 1, 2, 1, std::nullopt}});
  scripted_.listed = {point};
  std::atomic<bool> inSecond{false};
  scripted_.answer = [&inSecond](const SqlRestoreRequest&, const CancellationToken& token,
                                 const std::function<void(const SqlRestoreProgress&)>& report,
                                 std::vector<SqlDatabaseRestoreReport>& finished) -> SqlRestoreResult {
    // The counts belong to the whole run and not to one database: 3 of 9 after A, then 4 of 9 in
    // B, which the page shows as 44.4%.
    report({"A", 3, 9});
    report({"B", 4, 9});
    inSecond = true;
    // Bounds the wait, so a cancel that does not arrive ends in a failed test and not in a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!token.isCancelled() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The finished databases are passed through the out parameter because the raised cancellation
    // leaves no result to carry them. It must be filled before the throw.
    finished.push_back({"A", "full", 1024, true, std::nullopt, std::nullopt});
    throw BackupCancelledException("cancelled");
  };
  open(point);
  press(QStringLiteral("sqlRestore.run"));
  // The flag tells that the run has sent both reports; the label tells that the page has drawn the
  // second one. Progress reaches the page with a delay, so the flag alone would be too early for
  // the checks below.
  ASSERT_TRUE(pumpUntil([&] { return inSecond.load() && text(QStringLiteral("sqlRestore.restoringLine")) == "Restoring B"; }));
  EXPECT_EQ(panel(), 1);
  EXPECT_EQ(text(QStringLiteral("sqlRestore.chunksLine")), QStringLiteral("4 of 9 chunks (44.4%)"));
  shoot(page_, QStringLiteral("sql_restore/restoring"), QSize(1000, 600));
  press(QStringLiteral("sqlRestore.cancelRestore"));
  pump();
  // The page's button only asks. The dialog's "Cancel restore" confirms, and then the token is
  // cancelled.
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel restore")));
  // A cancelled run returns to the selection, panel 0, and not to the result, so `runAndWait`
  // cannot be used here.
  ASSERT_TRUE(pumpUntil([&] { return !appState().hasActiveRestores() && panel() == 0; }));
  ASSERT_FALSE(presenter_.messages.empty());
  EXPECT_EQ(presenter_.messages.back().text,
            QStringLiteral("Restore cancelled. Any half-built temp .bak files have been cleaned up. Restored before "
                           "the cancel: A."));
  EXPECT_TRUE(on<QCheckBox>(QStringLiteral("sqlRestore.db.2"))->isChecked()) << "every choice is kept";
}

// The stop points tag those of backups that failed, as restore list marks
// them; the page's own point of a failed backup says so under the header,
// and the finished run says what the point it reached lacks.
TEST_F(SqlRestoreScreenTest, StopPointsOfBackupsThatFailedAreTaggedAndTheRunSaysWhatThePointReachedLacks) {
  startApp();
  std::vector<ManifestInfo> runs = sixRuns();
  // One way for a point to count as failed: its manifest says that the run was not complete and
  // names what is missing. That gives the sentence about 1 item, Payroll.
  runs[2].manifest["run_complete"] = false;
  runs[2].manifest["failed_item_count"] = 1;
  runs[2].manifest["failed_items"] = Json::array({"Payroll"});
  runs[4].markedIncomplete = true;  // only its mark tells (an older build's run)
  scripted_.listed = runs;
  open(runs[2]);
  const QString lacks = QStringLiteral("This restore point lacks 1 item its backup could not store: Payroll.");
  ASSERT_TRUE(shown(QStringLiteral("sqlRestore.pointNote")));
  EXPECT_EQ(text(QStringLiteral("sqlRestore.pointNote.text")), lacks);
  press(QStringLiteral("sqlRestore.chain"));
  auto* stops = on<QComboBox>(QStringLiteral("sqlRestore.stopPoint"));
  ASSERT_EQ(stops->count(), 6);
  for (int i = 0; i < stops->count(); ++i) {
    SCOPED_TRACE(i);
    // The tag must be the last part of the text, and the check is two-sided: stops 2 and 4 must
    // have it and the other four must not.
    EXPECT_EQ(stops->itemText(i).endsWith(QStringLiteral("  ·  Backup failed")), i == 2 || i == 4)
        << stops->itemText(i).toStdString();
  }
  EXPECT_EQ(stops->currentIndex(), 2);
  shoot(page_, QStringLiteral("sql_restore/failed_point"), QSize(1000, 1150));
  runAndWait();
  // Stop 2 is both the page's own point and the chosen stop point, so the note under the header
  // and the one on the result carry the same words.
  EXPECT_EQ(lastRequest().manifestKey, runs[2].key);
  ASSERT_TRUE(shown(QStringLiteral("sqlRestore.resultLacks")));
  EXPECT_EQ(text(QStringLiteral("sqlRestore.resultLacks.text")), lacks);
  shoot(page_, QStringLiteral("sql_restore/failed_point_result"), QSize(1000, 700));
  presenter_.closePage(page_);
  pump();

  // A point whose backup stored everything says nothing, before or after.
  open(runs[3]);
  EXPECT_FALSE(shown(QStringLiteral("sqlRestore.pointNote")));
  runAndWait();
  EXPECT_FALSE(shown(QStringLiteral("sqlRestore.resultLacks")));
}

TEST_F(SqlRestoreScreenTest, APointNotAmongTheCandidatesStartsTheStopPointAtTheNewest) {
  startApp();
  const auto runs = sixRuns();
  // The page's own point, the sixth, is left out of the listing. With no match for its key the
  // choice falls on the last of the three, index 2, and the summary is the one for that log.
  scripted_.listed = {runs[0], runs[1], runs[2]};
  open(runs[5]);
  press(QStringLiteral("sqlRestore.chain"));
  EXPECT_EQ(on<QComboBox>(QStringLiteral("sqlRestore.stopPoint"))->currentIndex(), 2);
  EXPECT_EQ(text(QStringLiteral("sqlRestore.chainSummary")),
            QStringLiteral("Will apply 1 full + 1 differential + 1 log backups in sequence."));
}

TEST_F(SqlRestoreScreenTest, ChainCandidatesAreListedFromThePointsOwnSetOnly) {
  // The three sets share the type "sql", so a listing that chose its sets by type would ask for
  // more than one. They are saved before the app starts.
  for (const char* id : {"files-set", "sql-set", "other-sql-set"}) {
    db_.saveBackupSet(BackupSet(BackupSetFields{.id = id, .name = id, .backupType = "sql"}));
  }
  // This set is not saved to the database; the point carries a copy of it, and the listing has to
  // use that copy.
  ManifestInfo unknownSet = sixRuns()[5];
  unknownSet.backupSetId = "gone-set";
  unknownSet.backupSet = BackupSet(BackupSetFields{.id = "gone-set", .name = "Gone", .backupType = "sql"});
  struct Case {
    const char* name;
    ManifestInfo point;
    std::string listedSet;
  };
  const std::vector<Case> cases = {
      {"a set of the state", sixRuns()[5], "sql-set"},
      {"a set the state no longer holds: the point's own", unknownSet, "gone-set"},
  };
  startApp();
  scripted_.listed = sixRuns();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ids of the earlier case are dropped, so the size check below counts this page's listing
    // alone.
    scripted_.listedSetIds.clear();
    open(c.point);
    // The loading row goes away when the listing has answered, so the recorded ids are read after
    // that.
    ASSERT_TRUE(pumpUntil([&] { return !shown(QStringLiteral("sqlRestore.pointLoading")); }));
    ASSERT_EQ(scripted_.listedSetIds.size(), 1u);
    EXPECT_EQ(scripted_.listedSetIds[0], std::vector<std::string>{c.listedSet});
    presenter_.closePage(page_);
    pump();
  }
}

TEST_F(SqlRestoreScreenTest, TabWalksTheControlsInVisualOrderAndEachHasAnAccessibleName) {
  startApp();
  scripted_.listed = sixRuns();
  open(scripted_.listed.back());
  // Every control of the selection shown: chain mode at a log with the stop
  // time box ticked, the file moves open with a row added after the rest.
  press(QStringLiteral("sqlRestore.chain"));
  chooseStop(3);
  press(QStringLiteral("sqlRestore.stopAtBox"));
  press(QStringLiteral("sqlRestore.movesToggle"));
  press(QStringLiteral("sqlRestore.addMove"));
  // Follows Qt's focus chain once round from the given widget and keeps what Tab can reach. The
  // chain is a ring through the whole window, so widgets outside the page, hidden ones and
  // disabled ones are passed over. The list begins with `from`, provided that it can take the
  // focus itself.
  const auto walk = [&](const QString& from) {
    QStringList order;
    QWidget* start = on(from);
    QWidget* w = start;
    do {
      if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(page_) && w->isEnabled() && page_->isAncestorOf(w)) {
        order << w->objectName();
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        EXPECT_TRUE(a && !a->text(QAccessible::Name).trimmed().isEmpty()) << w->objectName().toStdString();
      }
      w = w->nextInFocusChain();
    } while (w && w != start);
    return order;
  };
  const QStringList rowOf = {"database", "logical", "path", "remove"};
  // The controls in the order the eye meets them, from top to bottom. The row of the file move
  // comes before "addMove", although its widgets are created last, when the button is pressed.
  QStringList expected = {"single", "chain", "stopPoint", "stopAtBox", "stopAtButton", "db.0", "db.1", "target",
                          "replace", "movesToggle"};
  for (const QString& w : rowOf) expected << QStringLiteral("move.0.") + w;
  expected << QStringList({"addMove", "cancel", "run"});
  // Matching the empty start of each string puts the common prefix in front of every name.
  expected.replaceInStrings(QRegularExpression(QStringLiteral("^")), QStringLiteral("sqlRestore."));
  EXPECT_EQ(walk(QStringLiteral("sqlRestore.single")).join(QStringLiteral(", ")).toStdString(),
            expected.join(QStringLiteral(", ")).toStdString());
  // A second row, added later, follows the first.
  press(QStringLiteral("sqlRestore.addMove"));
  // The place of "addMove" is looked up again for each name, and each insertion pushes it one
  // further, so the four names of the second row end up in their own order behind the first row's.
  for (const QString& w : rowOf) expected.insert(expected.indexOf(QStringLiteral("sqlRestore.addMove")),
                                                 QStringLiteral("sqlRestore.move.1.") + w);
  EXPECT_EQ(walk(QStringLiteral("sqlRestore.single")).join(QStringLiteral(", ")).toStdString(),
            expected.join(QStringLiteral(", ")).toStdString());

  // The result panel: its two buttons, in order.
  scripted_.answer = [](const SqlRestoreRequest& r, const CancellationToken&,
                        const std::function<void(const SqlRestoreProgress&)>&, std::vector<SqlDatabaseRestoreReport>&) {
    SqlRestoreResult result;
    result.connectionTarget = r.options.targetInstance;
    // A log path is given so that the result offers its "View log" button, which the walk below
    // starts from.
    result.logPath = "/var/log/corvane/sql-restore.log";
    return result;
  };
  runAndWait();
  // The selection's controls are still in the focus chain but on a hidden panel, so the result's
  // two buttons are all that is left.
  EXPECT_EQ(walk(QStringLiteral("sqlRestore.viewLog")), QStringList({"sqlRestore.viewLog", "sqlRestore.done"}));
}

TEST_F(SqlRestoreScreenTest, APageClosedMidRunLeavesTheRunToEndItsJob) {
  useWorkerThreads();
  startApp();
  const ManifestInfo point = sixRuns()[0];
  scripted_.listed = {point};
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  // The run waits for a flag that is set after the page is closed, so it surely ends without a
  // page to report to.
  scripted_.answer = [&](const SqlRestoreRequest& r, const CancellationToken&,
                         const std::function<void(const SqlRestoreProgress&)>& report,
                         std::vector<SqlDatabaseRestoreReport>&) {
    report({"Sales", 1, 6});
    started = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!release && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    SqlRestoreResult result;
    result.connectionTarget = r.options.targetInstance;
    return result;
  };
  open(point);
  press(QStringLiteral("sqlRestore.run"));
  ASSERT_TRUE(pumpUntil([&] { return started.load(); }));
  // The run is registered under the id of the point's own set. Checking it before the page is
  // closed proves that the job was active at that moment.
  ASSERT_TRUE(appState().isRestoreRunning("sql-set"));
  presenter_.closePage(page_);
  pump();
  release = true;
  // `runAndWait` needs a live page, so the end is read from the app state alone.
  ASSERT_TRUE(pumpUntil([&] { return !appState().hasActiveRestores(); }));
}

// Each card of the selection is as tall as what it holds, in every state the
// page takes as the user meets it (each picture under sql_restore/fit_*):
// no other point, one point, a listing that failed, many stop points with a
// stop time, a log with no full before it, a failed backup's point with its
// notice, and a run refused because a restore of the set runs already. A
// card laid out while hidden parts were still counted, or before its texts
// were set, keeps a blank band inside it.
TEST_F(SqlRestoreScreenTest, EveryCardIsAsTallAsItsContentInEveryStateOfThePage) {
  useWorkerThreads();
  startApp();
  // Takes the picture before checking, so a state that fails still leaves an image to look at. The
  // check does not stop the test, and one run reports the faults of each state it reaches.
  const auto fits = [&](const char* state) {
    shoot(page_, QStringLiteral("sql_restore/fit_") + QString::fromLatin1(state), QSize(1000, 1150));
    const QStringList faults = unfittedCards(page_);
    EXPECT_TRUE(faults.isEmpty()) << state << ": " << faults.join(QStringLiteral("; ")).toStdString();
  };
  const auto reopen = [&](const ManifestInfo& point) {
    if (page_) presenter_.closePage(page_);
    pump();
    open(point);
    // The listing answers from a worker here. Without this wait the cards would be measured in
    // their loading state, and the chain choice might not be there yet to press.
    ASSERT_TRUE(pumpUntil([&] { return !shown(QStringLiteral("sqlRestore.pointLoading")); }));
  };

  const std::vector<ManifestInfo> runs = sixRuns();
  scripted_.listed = {};
  reopen(runs[5]);
  fits("no_points");
  scripted_.listed = {runs[5]};
  reopen(runs[5]);
  fits("one_point");
  scripted_.listError = "share unreachable";
  reopen(runs[5]);
  ASSERT_TRUE(shown(QStringLiteral("sqlRestore.pointError")));
  fits("listing_failed");
  // The error would otherwise go on to fail the listings of the states that follow.
  scripted_.listError.reset();

  // Chain mode chosen on the page as the window first laid it out.
  scripted_.listed = runs;
  reopen(runs[5]);
  press(QStringLiteral("sqlRestore.chain"));
  fits("stop_points_chain");
  chooseStop(0);
  fits("stop_point_full");
  chooseStop(3);
  press(QStringLiteral("sqlRestore.stopAtBox"));
  ASSERT_TRUE(shown(QStringLiteral("sqlRestore.stopAtButton")));
  fits("stop_point_log_stop_at");
  // Going back to a single point hides the chain parts that were just laid out, so the card has to
  // shrink again and not only grow.
  press(QStringLiteral("sqlRestore.single"));
  fits("stop_points_single");

  scripted_.listed = {sqlPoint(0, {{"Sales", "log", 100, 450, 0, std::nullopt}}),
                      sqlPoint(10, {{"Sales", "log", 450, 600, 0, std::nullopt}})};
  reopen(scripted_.listed[1]);
  press(QStringLiteral("sqlRestore.chain"));
  ASSERT_TRUE(shown(QStringLiteral("sqlRestore.noFullWarning")));
  fits("no_full");

  std::vector<ManifestInfo> failed = sixRuns();
  failed[2].manifest["run_complete"] = false;
  failed[2].manifest["failed_item_count"] = 1;
  failed[2].manifest["failed_items"] = Json::array({"Payroll"});
  scripted_.listed = failed;
  reopen(failed[2]);
  ASSERT_TRUE(shown(QStringLiteral("sqlRestore.pointNote")));
  press(QStringLiteral("sqlRestore.chain"));
  fits("failed_point_chain");
  press(QStringLiteral("sqlRestore.single"));
  fits("failed_point");

  // A run of the set holds on in the background; the page opened again is
  // refused and stays on its selection. The run outlives a failed check, so
  // it reads flags it shares, released when this test ends.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  // A `shared_ptr` runs its deleter even when it holds a null pointer, so the flag is released on
  // any way out of the test, including a failed assertion.
  const std::shared_ptr<void> releaseAtEnd(nullptr, [release](void*) { *release = true; });
  // The flags are captured by value, as shared pointers, so they stay alive for as long as the run
  // does.
  scripted_.answer = [started, release](const SqlRestoreRequest& r, const CancellationToken&,
                                        const std::function<void(const SqlRestoreProgress&)>&,
                                        std::vector<SqlDatabaseRestoreReport>&) {
    *started = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!*release && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    SqlRestoreResult result;
    result.connectionTarget = r.options.targetInstance;
    return result;
  };
  scripted_.listed = runs;
  reopen(runs[5]);
  press(QStringLiteral("sqlRestore.run"));
  ASSERT_TRUE(pumpUntil([&] { return started->load(); }));
  // Closes the page that started the run and opens a second one for the same set, while the first
  // run still holds the set's place in the app state.
  reopen(runs[5]);
  press(QStringLiteral("sqlRestore.chain"));
  press(QStringLiteral("sqlRestore.run"));
  ASSERT_TRUE(pumpUntil([&] { return presenter_.current() != nullptr; }));
  EXPECT_EQ(presenter_.journal.back().objectName, QStringLiteral("restoreInProgress"));
  EXPECT_EQ(panel(), 0) << "a refused run stays on the selection";
  fits("refused");
  // The refusal is dismissed first. After that the held run is released and waited for, because
  // while it is active the later runs of the same set would be refused too.
  ASSERT_TRUE(presenter_.press(QStringLiteral("OK")));
  *release = true;
  ASSERT_TRUE(pumpUntil([&] { return !appState().hasActiveRestores(); }));

  // The results: a finished run of the failed backup's point (its tiles and
  // what it lacks), and a run that failed before any work.
  scripted_.answer = nullptr;
  scripted_.listed = failed;
  reopen(failed[2]);
  runAndWait();
  ASSERT_TRUE(shown(QStringLiteral("sqlRestore.resultLacks")));
  fits("result_lacks");
  scripted_.answer = [](const SqlRestoreRequest&, const CancellationToken&,
                        const std::function<void(const SqlRestoreProgress&)>&,
                        std::vector<SqlDatabaseRestoreReport>&) -> SqlRestoreResult {
    throw StateError("The destination cannot be reached.");
  };
  reopen(failed[2]);
  runAndWait();
  fits("result_failed");
}

}  // namespace
}  // namespace corvane::ui::testing
