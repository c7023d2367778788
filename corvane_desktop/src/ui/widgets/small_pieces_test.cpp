// The small shared pieces: the stop confirmation, the "Restore already in
// progress" refusal, the date, time and range pickers answered through the
// presenter, and the progress ring, spinner, chip and tinted box, each with
// a picture.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QCalendarWidget>
#include <QtWidgets/QDateEdit>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTimeEdit>
#include <QtWidgets/QVBoxLayout>

#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/circular_progress.h"
#include "ui/widgets/confirm_stop.h"
#include "ui/widgets/date_pickers.h"
#include "ui/widgets/restore_in_progress_dialog.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui::testing {
namespace {

// Each test here starts with the app already running and then drives dialogs through the inherited
// presenter_, the same path the app's own dialogs take.
class SmallPiecesTest : public UiTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because startApp() works on the fixture it prepares.
    UiTest::SetUp();
    startApp();
  }
};

// Sample body for the stop confirmation. No assertion reads it, so it may hold words such as
// "chunk" that the text test further down forbids in the real messages.
const QString kCancelText = QStringLiteral(
    "The backup will stop on the next chunk or file boundary (typically within a second).");

// Opens the same confirmation once for each way of leaving it. Only the button named by the caller
// gives true; "Keep running" and closing the window give false, and Escape gives no answer at all.
TEST_F(SmallPiecesTest, StopConfirmationAnswersYesOnlyOnTheRedButton) {
  struct Way {
    const char* name;
    std::function<void()> act;
    std::optional<bool> expected;  // none: still open
  };
  // An ASSERT_TRUE inside a lambda returns from that lambda only, not from the test. If a button
  // is missing, the loop goes on and the empty answer then fails the comparison too.
  const std::vector<Way> ways = {
      {"Keep running", [&] { ASSERT_TRUE(presenter_.press(QStringLiteral("Keep running"))); }, false},
      {"Cancel backup", [&] { ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel backup"))); }, true},
      {"window closed", [&] { presenter_.current()->close(); }, false},
      {"Escape", [&] { presenter_.pressEscape(); }, std::nullopt},
  };
  for (const Way& way : ways) {
    // Declared inside the loop, so each round starts unanswered and the result of an earlier round
    // can't satisfy a later one.
    std::optional<bool> answer;
    confirmStop(presenter_, QStringLiteral("Cancel running backup?"), kCancelText, QStringLiteral("Cancel backup"),
                [&](bool yes) { answer = yes; });
    pump();
    ASSERT_NE(presenter_.current(), nullptr);
    EXPECT_EQ(presenter_.current()->objectName(), QStringLiteral("confirmStop"));
    // One picture is enough, since every round opens the dialog with the same texts.
    if (std::string(way.name) == "Keep running") shoot(presenter_.current(), QStringLiteral("confirm_stop"));
    way.act();
    pump();
    // Compares optionals: an expected none matches only if the callback never ran, while an
    // expected false needs a real call with false.
    EXPECT_EQ(answer, way.expected) << way.name;
    // Only Escape is expected to leave the dialog open. It is dismissed after the comparison, so
    // this press can't alter the answer just checked, and no dialog stays behind.
    if (presenter_.current()) presenter_.press(QStringLiteral("Keep running"));
  }
  // The first journal entry belongs to the first round. The list is compared in order, so the
  // harmless button must come before the one that stops the backup.
  EXPECT_EQ(presenter_.journal.front().buttons, QStringList({"Keep running", "Cancel backup"}));
}

// The stop confirmations speak of what the user sees (how soon, what is
// cleaned up on this machine, what stays at the destination, no restore
// point), never of the engine's pieces.
TEST(StopConfirmationTextTest, SaysWhatStoppingDoesForEachBackupTypeWithoutEngineWords) {
  // A null cleanup means that the text must not name any cleaning up for that type.
  struct Case {
    std::string type;
    const char* cleanup;
  };
  // The empty type stands for a backup of no given kind and must read like "file", with no
  // cleanup. "bmr" and "sysstate" expect the same phrase.
  const std::vector<Case> cases = {
      {"file", nullptr},
      {"hyperv", "removes the checkpoint it made of each virtual machine"},
      {"sql", "deletes the temporary database backup file it made"},
      {"bmr", "deletes the temporary folder of its Windows Server Backup copy"},
      {"sysstate", "deletes the temporary folder of its Windows Server Backup copy"},
      {"", nullptr},
  };
  // Matched as substrings and without regard to case, so a short entry such as "GC" also rejects a
  // text that merely has "gc" inside a longer word.
  const QStringList engineWords = {QStringLiteral("chunk"), QStringLiteral("manifest"), QStringLiteral("GC"),
                                   QStringLiteral("sweep"), QStringLiteral(".bak"), QStringLiteral("Per-type"),
                                   QStringLiteral("staging"), QStringLiteral("picker"), QStringLiteral("boundary")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const QString text = backupCancelText(c.type);
    // The fixed opening and ending are checked apart from the middle, which is the part that
    // changes with the type.
    EXPECT_TRUE(text.startsWith(QStringLiteral("The backup stops within about a second"))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("This run adds no restore point."))) << text.toStdString();
    // Without a cleanup there is no phrase to search for, so the absence of " and ", the joint
    // that would attach one, is tested instead. Adding that word to the plain text for any other
    // reason fails here.
    if (c.cleanup) EXPECT_TRUE(text.contains(QString::fromUtf8(c.cleanup))) << text.toStdString();
    else EXPECT_EQ(text.count(QStringLiteral(" and ")), 0) << "no cleanup named for a file backup";
    for (const QString& word : engineWords) EXPECT_FALSE(text.contains(word, Qt::CaseInsensitive)) << word.toStdString();
  }
  // The file restore text takes no backup type, so one pass outside the loop covers it.
  for (const QString& word : engineWords)
    EXPECT_FALSE(fileRestoreCancelText().contains(word, Qt::CaseInsensitive)) << word.toStdString();
}

// Covers the wording with and without a set name, then the dialog itself, whose callback must have
// run once OK is pressed.
TEST_F(SmallPiecesTest, RestoreInProgressNamesTheSetOrThisSet) {
  EXPECT_EQ(restoreInProgressText(QStringLiteral("Documents")),
            QStringLiteral("A restore is already running for \"Documents\". Wait for it to finish, or cancel it first, "
                           "then start a new restore."));
  EXPECT_EQ(restoreInProgressText(std::nullopt),
            QStringLiteral("A restore is already running for this set. Wait for it to finish, or cancel it first, "
                           "then start a new restore."));
  bool closed = false;
  showRestoreInProgressDialog(presenter_, QStringLiteral("Documents"), [&] { closed = true; });
  pump();
  ASSERT_NE(presenter_.current(), nullptr);
  EXPECT_EQ(presenter_.current()->windowTitle(), QStringLiteral("Restore already in progress"));
  shoot(presenter_.current(), QStringLiteral("restore_in_progress"));
  ASSERT_TRUE(presenter_.press(QStringLiteral("OK")));
  pump();
  EXPECT_TRUE(closed);
}

// Runs the three pickers in turn. Each reports through an optional: OK must deliver the value
// chosen in the widget, and Cancel must deliver an empty one.
TEST_F(SmallPiecesTest, PickersAnswerTheirValueOnOkAndNothingOnCancel) {
  const QDate first(2020, 1, 1), last(2026, 3, 6);
  std::optional<QDate> date;
  pickDate(presenter_, QStringLiteral("Pick a date"), first, QDate(2026, 3, 5), last, [&](auto d) { date = d; });
  pump();
  auto* calendar = presenter_.current()->findChild<QCalendarWidget*>(QStringLiteral("datePicker.calendar"));
  ASSERT_NE(calendar, nullptr);
  EXPECT_EQ(calendar->selectedDate(), QDate(2026, 3, 5));
  // The check is "not later than", so either moving the selection to 6 March or leaving it on 5
  // March passes; only a date beyond the limit fails.
  calendar->setSelectedDate(QDate(2027, 1, 1));  // past the last selectable day
  EXPECT_LE(calendar->selectedDate(), last) << "no day past the last selectable one";
  // 14 February is neither the preselected day nor a limit, so the answer below can only come from
  // this selection.
  calendar->setSelectedDate(QDate(2026, 2, 14));
  shoot(presenter_.current(), QStringLiteral("pickers/date"));
  ASSERT_TRUE(presenter_.press(QStringLiteral("OK")));
  pump();
  EXPECT_EQ(date, QDate(2026, 2, 14));

  // Starts with a value on purpose. The final check then proves that Cancel called back with an
  // empty optional; a variable that began empty would pass even if the callback never ran.
  std::optional<QTime> time = QTime(1, 1);
  pickTime(presenter_, QStringLiteral("Pick a time"), QTime(2, 0), [&](auto t) { time = t; });
  pump();
  // The time is changed before cancelling, to show that an edited value is dropped too.
  presenter_.current()->findChild<QTimeEdit*>(QStringLiteral("timePicker.time"))->setTime(QTime(14, 30));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel")));
  pump();
  EXPECT_FALSE(time.has_value());

  std::optional<DateRange> range;
  // The arguments are the preselected range, then the first and last selectable days.
  pickDateRange(presenter_, QStringLiteral("Date range"), {QDate(2026, 2, 4), QDate(2026, 3, 6)}, first, last,
                [&](auto r) { range = r; });
  pump();
  auto* start = presenter_.current()->findChild<QCalendarWidget*>(QStringLiteral("dateRangePicker.start"));
  auto* end = presenter_.current()->findChild<QCalendarWidget*>(QStringLiteral("dateRangePicker.end"));
  ASSERT_NE(start, nullptr);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(start->selectedDate(), QDate(2026, 2, 4)) << "the range comes preselected";
  EXPECT_EQ(end->selectedDate(), QDate(2026, 3, 6));
  EXPECT_EQ(start->minimumDate(), first);
  EXPECT_EQ(end->maximumDate(), last);
  // The steps depend on each other. With the start on 1 January 2026, an end of 31 December 2025
  // pulls the start back to that day; moving the start to 1 January again then pushes the end
  // forward to 1 January.
  start->setSelectedDate(QDate(2026, 1, 1));
  end->setSelectedDate(QDate(2025, 12, 31));
  EXPECT_EQ(start->selectedDate(), QDate(2025, 12, 31)) << "an end before the start drags the start along";
  start->setSelectedDate(QDate(2026, 1, 1));
  EXPECT_EQ(end->selectedDate(), QDate(2026, 1, 1)) << "a start after the end drags the end along";
  // Widens the one-day range left by the dragging, so that the start and end answered on OK differ
  // and a swap would be noticed.
  end->setSelectedDate(QDate(2026, 1, 31));
  shoot(presenter_.current(), QStringLiteral("pickers/range"));
  ASSERT_TRUE(presenter_.press(QStringLiteral("OK")));
  pump();
  // Stops the test here if no range came, since the next lines dereference it.
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->start, QDate(2026, 1, 1));
  EXPECT_EQ(range->end, QDate(2026, 1, 31));
}

// The scripted answers are used up one per call: the first is a folder, the second an empty
// string, for which the callback must not run.
TEST_F(SmallPiecesTest, FolderPickerAnswersFromTheScript) {
  presenter_.pickerAnswers = {QStringLiteral("/data/photos"), QString()};
  QStringList picked;
  for (int i = 0; i < 2; ++i)
    presenter_.pickFolder(QStringLiteral("Select folder to back up"), QStringLiteral("/data"),
                          [&](const QString& f) { picked << f; });
  EXPECT_EQ(picked, QStringList({"/data/photos"})) << "an empty answer is a cancel";
  // The start folder is recorded for both calls, the cancelled one included.
  EXPECT_EQ(presenter_.pickerStartFolders, QStringList({"/data", "/data"}));
}

// Walks one ring through the edges of setFraction(): 1.5 is capped at 1.0, a negative value
// returns it to the indeterminate state, and 0.42 leaves that state and is described as "42 %".
TEST_F(SmallPiecesTest, ProgressRingTurnsOnlyWhileNothingIsKnown) {
  CircularProgress ring(app().bridge());
  EXPECT_EQ(ring.size(), QSize(80, 80));
  EXPECT_TRUE(ring.indeterminate());
  ring.setFraction(1.5);
  EXPECT_DOUBLE_EQ(ring.fraction(), 1.0);
  ring.setFraction(-0.2);
  EXPECT_TRUE(ring.indeterminate());
  ring.setFraction(0.42);
  EXPECT_FALSE(ring.indeterminate());
  EXPECT_EQ(ring.accessibleDescription(), QStringLiteral("42 %"));
}

// Draws the pieces together for a picture and asserts nothing itself. The host is on the stack
// and, once the layouts are attached, owns the widgets made with new.
TEST_F(SmallPiecesTest, Pictures) {
  QWidget host;
  host.setProperty("page", true);
  host.setAttribute(Qt::WA_StyledBackground);
  auto* column = new QVBoxLayout(&host);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  auto* rings = new QHBoxLayout;
  // This ring gets no fraction, so the picture shows the indeterminate state beside one at 42 %.
  auto* waiting = new CircularProgress(app().bridge());
  auto* half = new CircularProgress(app().bridge(), AppTheme::success());
  half->setFraction(0.42);
  half->setText(QStringLiteral("42%"));
  rings->addWidget(waiting);
  rings->addWidget(half);
  auto* spinning = new QHBoxLayout;
  spinning->addWidget(new Spinner(app().bridge()));
  auto* label = new QLabel(QStringLiteral("Calculating total size..."));
  label->setProperty("muted", true);
  spinning->addWidget(label, 1);
  rings->addLayout(spinning, 1);
  // Attaching the row to the host's layout is what gives its widgets a parent; until then they
  // have none.
  column->addLayout(rings);
  auto* chips = new QHBoxLayout;
  chips->addWidget(new Chip(QStringLiteral("Paused until today 3:05 PM"), AppTheme::warning(), QStringLiteral("schedule")));
  chips->addWidget(new Chip(QStringLiteral("Archived"), AppTheme::muted()));
  chips->addWidget(new Chip(QStringLiteral("Running"), AppTheme::success()));
  chips->addStretch(1);
  column->addLayout(chips);
  auto* box = new TintedBox(AppTheme::error(), QStringLiteral("warning"));
  box->addText(QStringLiteral("Backup data will be permanently deleted from every destination."), AppTheme::error());
  column->addWidget(box);
  column->addStretch(1);
  shoot(&host, QStringLiteral("small_pieces"), QSize(620, 260));
}

}  // namespace
}  // namespace corvane::ui::testing
