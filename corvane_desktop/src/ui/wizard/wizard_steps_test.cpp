// The shared steps through their widgets, each hosted in a frame by an
// owner that keeps the value, as the wizards do: the schedule rows by type,
// the day chips, the Run on picker; the destination tiles, detection of the
// sync folders, paths and Browse, the panel, the disabled object-store
// tiles and a kind list; the review step's name field, rows and note.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QCalendarWidget>

#include <map>
#include <set>

#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"
#include "ui/widgets/tinted_box.h"
#include "ui/wizard/wizard_destination_step.h"
#include "ui/wizard/wizard_review_step.h"
#include "ui/wizard/wizard_schedule_step.h"
#include "ui/wizard/wizard_shell.h"

namespace corvane::ui::testing {
namespace {

// Answers the step's environment lookups from two containers the test fills, so what is detected
// does not depend on the variables or folders of the machine running it. Both start empty: a test
// that plants nothing runs with no variables and no folders.
struct PlantedFolders : SyncFolderEnvironment {
  std::map<std::string, QString> vars;
  std::set<QString> folders;
  // A name that was not planted gives nullopt, which is distinct from a variable set to an empty
  // string. The lookup builds a std::string from `name`, so names compare by text and not by
  // pointer.
  std::optional<QString> variable(const char* name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  // Matches the whole path exactly, case and backslashes included, so a folder has to be planted
  // just as the step will spell it.
  bool isDirectory(const QString& path) const override { return folders.count(path) > 0; }
};

// Plays the owner of a step. An open function builds the step, stores each value it reports
// through onChanged and hands that value straight back with setValue, so a test can check the
// stored value and the widgets against each other. shown() and shot() use shell_, so they need
// host() to have run.
class WizardStepsTest : public UiTest {
 protected:
  void host(QWidget* body, const QString& title) {
    // The open functions have already started the app by this point; the check keeps host() from
    // starting it a second time.
    if (!app_) startApp();
    shell_ = new WizardShell(app().bridge(), QStringLiteral("stepWizard"), QStringLiteral("Steps"), QString(),
                             QStringLiteral("dns"), QStringLiteral("Create Backup Set"));
    shell_->render({{{title, std::nullopt, body, true}}, 0, false});
    showWizard(presenter_, shell_);
    pump();
  }
  void openSchedule(WizardSchedule start) {
    schedule_ = start;
    startApp();
    // The clock is fixed at half past eleven at night so that one hour later falls on the next
    // day, 2 March 2027. The Run on test depends on that change of date.
    scheduleStep_ = new WizardScheduleStep(presenter_, [] { return QDateTime(QDate(2027, 3, 1), QTime(23, 30)); });
    scheduleStep_->onChanged = [this](const WizardSchedule& v) {
      schedule_ = v;
      // This runs while the step is still inside its own onChanged call, so setValue has to cope
      // with being re-entered from there.
      scheduleStep_->setValue(v);
    };
    // The value goes in before the step is hosted, so the first thing shown is already the
    // starting schedule.
    scheduleStep_->setValue(schedule_);
    host(scheduleStep_, QStringLiteral("Schedule"));
  }
  // An empty `allowed` sets no limit on the kinds of tile. The environment is handed over when the
  // step is built, so env_ has to be filled before this call.
  void openDestinations(std::vector<BackupDestination> allowed = {}) {
    startApp();
    destinationStep_ = new WizardDestinationStep(presenter_, allowed, env_);
    destinationStep_->onChanged = [this](const WizardDestinations& v) {
      destinations_ = v;
      destinationStep_->setValue(v);
    };
    destinationStep_->setValue(destinations_);
    host(destinationStep_, QStringLiteral("Destination"));
  }
  // Asks whether the widget would be visible if the shell were, so the answer depends on what is
  // hidden between the two and not on the window being on screen. False covers both a hidden
  // widget and one that does not exist.
  bool shown(const QString& name) {
    auto* w = find(name);
    return w && w->isVisibleTo(shell_);
  }
  // The assertions leave only this helper when they fail; the calling test records the failure and
  // carries on with its next line.
  void choose(const QString& combo, const QString& text) {
    auto* box = find<QComboBox>(combo);
    ASSERT_NE(box, nullptr) << combo.toStdString();
    const int index = box->findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    box->setCurrentIndex(index);
    // setCurrentIndex does not emit activated, which Qt reserves for a choice made by the user.
    // Emitting it by hand makes the change look like a real pick.
    emit box->activated(index);
    pump();
  }
  QString summary() { return find<QLabel>(QStringLiteral("wizard.schedule.summary"))->text(); }
  // `n` counts from 1, like the number each line starts with: panelLine(2) reads "2. Local PC
  // (root)".
  QString panelLine(int n) { return find<QLabel>(QStringLiteral("wizard.destinations.panel.%1").arg(n))->text(); }
  void shot(const QString& name) { shoot(shell_, QStringLiteral("wizard/") + name); }

  WizardShell* shell_ = nullptr;
  WizardSchedule schedule_;
  WizardScheduleStep* scheduleStep_ = nullptr;
  WizardDestinations destinations_;
  WizardDestinationStep* destinationStep_ = nullptr;
  PlantedFolders env_;
};

// One step goes through all the types without being reopened, so each case also checks that the
// previous type's rows are gone. Moving from "Every 2 weeks" to "Every month", for example, has to
// hide the day chips and show the day of the month.
TEST_F(WizardStepsTest, ScheduleRowsFollowTheType) {
  openSchedule({.type = "daily", .time = "01:00"});
  struct Case {
    const char* frequency;
    bool time, days, dayOfMonth, runOn;
  };
  const Case cases[] = {
      {"Every hour", false, false, false, false},   {"Every day", true, false, false, false},
      {"Every week", true, true, false, false},     {"Every 2 weeks", true, true, false, false},
      {"Every month", true, false, true, false},    {"One time / Manual", false, false, false, true},
  };
  for (const Case& c : cases) {
    choose(QStringLiteral("wizard.schedule.frequency"), QString::fromUtf8(c.frequency));
    EXPECT_EQ(shown(QStringLiteral("wizard.schedule.time")), c.time) << c.frequency;
    EXPECT_EQ(shown(QStringLiteral("wizard.schedule.day.1")), c.days) << c.frequency;
    EXPECT_EQ(shown(QStringLiteral("wizard.schedule.dayOfMonth")), c.dayOfMonth) << c.frequency;
    EXPECT_EQ(shown(QStringLiteral("wizard.schedule.runOn")), c.runOn) << c.frequency;
    EXPECT_TRUE(shown(QStringLiteral("wizard.schedule.summary"))) << c.frequency;
  }
  // The list runs in half hours: 24 × 2 = 48 entries, and index 47 is 47 × 30 = 1410 minutes, or
  // 23:30. The last case left this row hidden, but its entries can still be read.
  EXPECT_EQ(find<QComboBox>(QStringLiteral("wizard.schedule.time"))->count(), 48);
  EXPECT_EQ(find<QComboBox>(QStringLiteral("wizard.schedule.time"))->itemText(47), "23:30");
  // Index 30 counts from zero, hence Day 31.
  EXPECT_EQ(find<QComboBox>(QStringLiteral("wizard.schedule.dayOfMonth"))->itemText(30), "Day 31");
}

// A single schedule is edited step by step, so each expectation also shows that the earlier
// choices outlived the later ones.
TEST_F(WizardStepsTest, DaysAndTimesBuildNewValues) {
  openSchedule({.type = "daily", .time = "01:00"});
  choose(QStringLiteral("wizard.schedule.frequency"), QStringLiteral("Every week"));
  // The daily start had no weekday; switching to weekly fills in 1, which is Monday. Sunday is 7.
  EXPECT_EQ(schedule_.dayOfWeek, 1);
  EXPECT_EQ(summary(), "Every Mon at 01:00");
  click(QStringLiteral("wizard.schedule.day.7"));
  EXPECT_EQ(schedule_.dayOfWeek, 7);
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("wizard.schedule.day.7"))->isChecked());
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("wizard.schedule.day.1"))->isChecked());
  // The chosen chip again: the same day, still chosen.
  click(QStringLiteral("wizard.schedule.day.7"));
  EXPECT_EQ(schedule_.dayOfWeek, 7);
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("wizard.schedule.day.7"))->isChecked());
  choose(QStringLiteral("wizard.schedule.time"), QStringLiteral("04:30"));
  EXPECT_EQ(summary(), "Every Sun at 04:30");
  shot(QStringLiteral("schedule_weekly"));
  // The detour through daily leaves the stored weekday alone. Only an unset day gets the default,
  // so 7 comes back and not 1.
  choose(QStringLiteral("wizard.schedule.frequency"), QStringLiteral("Every day"));
  choose(QStringLiteral("wizard.schedule.frequency"), QStringLiteral("Every week"));
  EXPECT_EQ(schedule_.dayOfWeek, 7);
  choose(QStringLiteral("wizard.schedule.frequency"), QStringLiteral("Every month"));
  // The day of the month was never set and becomes 1, while the time chosen under weekly carries
  // over.
  EXPECT_EQ(summary(), "Day 1 of every month at 04:30");
  choose(QStringLiteral("wizard.schedule.dayOfMonth"), QStringLiteral("Day 15"));
  EXPECT_EQ(schedule_.dayOfMonth, 15);
}

TEST_F(WizardStepsTest, RunOnPicksADateAndThenShowsItsTime) {
  openSchedule({.type = "daily", .time = "02:00"});
  choose(QStringLiteral("wizard.schedule.frequency"), QStringLiteral("One time / Manual"));
  // Proposed: now + 1 hour, the next day here.
  EXPECT_EQ(find<QPushButton>(QStringLiteral("wizard.schedule.runOn"))->text(), "2027-03-02");
  // The button shows the date only as a proposal. No date is stored until the picker is accepted,
  // so the summary still describes a manual schedule and the time row stays hidden.
  EXPECT_EQ(summary(), "Manual — run only when you click Backup Now");
  EXPECT_FALSE(shown(QStringLiteral("wizard.schedule.time")));
  shot(QStringLiteral("schedule_manual"));
  click(QStringLiteral("wizard.schedule.runOn"));
  auto* calendar = find<QCalendarWidget>(QStringLiteral("datePicker.calendar"));
  ASSERT_NE(calendar, nullptr);
  EXPECT_EQ(calendar->minimumDate(), QDate(2027, 3, 1));
  // 157,680,000 seconds are 1825 days of 86,400 seconds. Two leap days fall in between, so the
  // last date is 2032-02-28 and not 2032-03-01.
  EXPECT_EQ(calendar->maximumDate(), QDateTime(QDate(2027, 3, 1), QTime(23, 30)).addSecs(157'680'000).date());
  EXPECT_EQ(calendar->selectedDate(), QDate(2027, 3, 2));
  // OK is pressed without touching the calendar, which accepts the proposed date.
  ASSERT_TRUE(presenter_.press(QStringLiteral("OK")));
  pump();
  EXPECT_EQ(schedule_.oneTimeDate, QDate(2027, 3, 2));
  // The time is the one the schedule was opened with; it counts again once there is a date.
  EXPECT_EQ(summary(), "Once on 2027-03-02 at 02:00");
  EXPECT_TRUE(shown(QStringLiteral("wizard.schedule.time")));
  shot(QStringLiteral("schedule_once"));
  // Dismissing the picker changes nothing.
  click(QStringLiteral("wizard.schedule.runOn"));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel")));
  pump();
  EXPECT_EQ(schedule_.oneTimeDate, QDate(2027, 3, 2));
}

TEST_F(WizardStepsTest, DestinationTilesTickInOrderAndTheCloudComesBack) {
  openDestinations();
  EXPECT_TRUE(find<QCheckBox>(QStringLiteral("wizard.destinations.cloud.check"))->isChecked());
  // Unticking the only entry leaves the cloud ticked.
  click(QStringLiteral("wizard.destinations.cloud.check"));
  // A click flips a check box by itself, so the step has to set the tick again. That is why both
  // the stored value and the box are checked.
  EXPECT_EQ(destinations_.summary(), "Corvane Cloud");
  EXPECT_TRUE(find<QCheckBox>(QStringLiteral("wizard.destinations.cloud.check"))->isChecked());
  click(QStringLiteral("wizard.destinations.local_pc.check"));
  EXPECT_EQ(destinations_.summary(), "Corvane Cloud + Local PC (root)");
  // Local PC needs a path to be valid. "(root)" is simply how an entry without one reads.
  EXPECT_FALSE(destinations_.isValid());
  EXPECT_EQ(panelLine(2), "2. Local PC (root)");
  auto* path = find<QLineEdit>(QStringLiteral("wizard.destinations.local_pc.path"));
  ASSERT_TRUE(path->isVisible());
  path->setFocus();
  // Each key arrives as a separate edit that goes out through onChanged and back through setValue.
  // The field must keep its text and cursor throughout, and must not be replaced, since `path` is
  // used until the end of the test.
  QTest::keyClicks(path, QStringLiteral("D:\\Backups"));
  pump();
  EXPECT_TRUE(destinations_.isValid());
  EXPECT_EQ(panelLine(2), "2. Local PC — D:\\Backups");
  EXPECT_EQ(path->text(), "D:\\Backups");
  shot(QStringLiteral("destinations_local"));
  // Clearing the field keeps the entry without a path.
  path->selectAll();
  QTest::keyClick(path, Qt::Key_Backspace);
  pump();
  ASSERT_EQ(destinations_.destinations.size(), 2u);
  // An emptied field is stored as no path at all, not as an empty string.
  EXPECT_FALSE(destinations_.destinations[1].localPath().has_value());
  // Browse writes the chosen folder; a cancelled picker changes nothing.
  presenter_.pickerAnswers = {QStringLiteral("E:\\Images"), QString()};
  click(QStringLiteral("wizard.destinations.local_pc.browse"));
  EXPECT_EQ(presenter_.pickerTitles.last(), "Choose backup destination folder");
  EXPECT_EQ(path->text(), "E:\\Images");
  click(QStringLiteral("wizard.destinations.local_pc.browse"));
  EXPECT_EQ(path->text(), "E:\\Images");
  // This is the cancelled picker's start folder: the second Browse opened at the folder the first
  // one had chosen.
  EXPECT_EQ(presenter_.pickerStartFolders.last(), "E:\\Images");
  // Unticking the cloud makes Local PC the primary destination.
  QTest::mouseClick(find(QStringLiteral("wizard.destinations.cloud")), Qt::LeftButton, {}, QPoint(200, 10));
  pump();
  EXPECT_EQ(destinations_.summary(), "Local PC (E:\\Images)");
  // The remaining entry moves up, and its number changes from 2 to 1.
  EXPECT_EQ(panelLine(1), "1. Local PC — E:\\Images");
}

TEST_F(WizardStepsTest, SyncFoldersAreDetectedAndTheHintFollowsTheField) {
  env_.vars = {{"OneDrive", QStringLiteral("C:\\Users\\ann\\OneDrive")}, {"USERPROFILE", QStringLiteral("C:\\Users\\ann")}};
  // Only the OneDrive folder exists. The profile folder is known as a variable, but no Google
  // Drive folder is planted below it.
  env_.folders = {QStringLiteral("C:\\Users\\ann\\OneDrive")};
  openDestinations();
  click(QStringLiteral("wizard.destinations.one_drive.check"));
  auto* path = find<QLineEdit>(QStringLiteral("wizard.destinations.one_drive.path"));
  EXPECT_EQ(path->text(), "C:\\Users\\ann\\OneDrive");
  auto* hint = find<QLabel>(QStringLiteral("wizard.destinations.one_drive.hint"));
  // The hints name this system's sync client (none is official off Windows).
  EXPECT_EQ(hint->text(), wizardSyncHint(BackupDestination::oneDrive, path->text()));
  // The line above compares with the helper's own text; this fixed beginning pins down which of
  // its texts was chosen.
  EXPECT_TRUE(hint->text().startsWith("Local sync folder detected."));
  path->selectAll();
  QTest::keyClick(path, Qt::Key_Backspace);
  pump();
  // The OneDrive folder is still planted here. The hint goes by what the field holds, not by what
  // was detected.
  EXPECT_EQ(hint->text(), wizardSyncHint(BackupDestination::oneDrive, QString()));
  EXPECT_TRUE(hint->text().startsWith("No local OneDrive"));
  // No Google Drive folder: the entry comes without a path and stays valid.
  click(QStringLiteral("wizard.destinations.google_drive.check"));
  EXPECT_TRUE(find<QLineEdit>(QStringLiteral("wizard.destinations.google_drive.path"))->text().isEmpty());
  EXPECT_TRUE(destinations_.isValid());
  // Entries are numbered in the order they were ticked: cloud, OneDrive, Google Drive.
  EXPECT_EQ(panelLine(3), "3. Google Drive (root)");
  shot(QStringLiteral("destinations_sync"));
}

TEST_F(WizardStepsTest, ObjectStoreTilesCannotBeTickedAndAKindListLimitsTheTiles) {
  openDestinations();
  for (const char* kind : {"s3_compat", "azure_blob"}) {
    auto* tile = find(QStringLiteral("wizard.destinations.") + kind);
    ASSERT_NE(tile, nullptr);
    EXPECT_FALSE(tile->isEnabled());
    EXPECT_EQ(tile->toolTip(), "Needs settings a wizard cannot enter");
    // A disabled widget ignores mouse events, so the click must leave the destinations as they
    // were.
    QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(200, 10));
    pump();
  }
  EXPECT_EQ(destinations_.summary(), "Corvane Cloud");
  EXPECT_TRUE(destinations_.isValid());
  shot(QStringLiteral("destinations_all"));
  presenter_.current()->close();
  pump();
  // openDestinations passes the stored value to the new step, so it is reset to its default first
  // and nothing carries over from the first wizard.
  destinations_ = {};
  openDestinations({BackupDestination::cloud, BackupDestination::localPc, BackupDestination::networkPc});
  EXPECT_NE(find(QStringLiteral("wizard.destinations.network_pc")), nullptr);
  for (const char* kind : {"google_drive", "one_drive", "s3_compat", "azure_blob"})
    EXPECT_EQ(destinationStep_->findChild<QWidget*>(QStringLiteral("wizard.destinations.") + kind), nullptr) << kind;
  click(QStringLiteral("wizard.destinations.network_pc.check"));
  auto* share = find<QLineEdit>(QStringLiteral("wizard.destinations.network_pc.path"));
  // A share of this system's form (a UNC path on Windows, a mounted folder elsewhere).
  EXPECT_EQ(share->placeholderText(), wizardPathTexts(BackupDestination::networkPc).hint);
  shot(QStringLiteral("destinations_network_share"));
}

TEST_F(WizardStepsTest, ReviewKeepsWhatIsTypedAndShowsRowsAndNote) {
  startApp();
  auto* review = new WizardReviewStep(QStringLiteral("SQL MSSQLSERVER — all DBs (full)"));
  QStringList names;
  // Collects every reported name in order, so names.last() is what the owner would hold at that
  // moment.
  review->onNameChanged = [&](const QString& n) { names << n; };
  review->setItems({});
  host(review, QStringLiteral("Review"));
  EXPECT_TRUE(find(QStringLiteral("wizard.review.rows"))->isVisible());  // shown empty
  EXPECT_FALSE(find(QStringLiteral("wizard.review.note"))->isVisible());
  auto* field = find<QLineEdit>(QStringLiteral("wizard.review.name"));
  EXPECT_EQ(field->text(), "SQL MSSQLSERVER — all DBs (full)");
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  // Clearing the field is reported as an empty name; the suggested one is not put back.
  EXPECT_EQ(names.last(), "");
  QTest::keyClicks(field, QStringLiteral("Nightly"));
  // New rows and a note arrive after the name was typed, as when an owner refreshes the step. The
  // field must still read "Nightly" afterwards.
  review->setItems({{QStringLiteral("Instance"), QStringLiteral("SRV01"), QStringLiteral("storage")},
                    {QStringLiteral("Destination"),
                     QStringLiteral("Corvane Cloud + Local PC (D:\\Backups\\A very long folder name that wraps onto the "
                                    "next line of the panel)"),
                     QStringLiteral("cloud")}});
  review->setNote(QStringLiteral("Backups use Windows authentication."));
  pump();
  EXPECT_EQ(field->text(), "Nightly");
  EXPECT_EQ(names.last(), "Nightly");
  EXPECT_EQ(find<QLabel>(QStringLiteral("wizard.review.row.0.value"))->text(), "SRV01");
  EXPECT_TRUE(find(QStringLiteral("wizard.review.note"))->isVisible());
  shot(QStringLiteral("review"));
  review->setNote(std::nullopt);
  review->setItems({{QStringLiteral("Instance"), QStringLiteral("SRV02"), QStringLiteral("storage")}});
  pump();
  EXPECT_FALSE(find(QStringLiteral("wizard.review.note"))->isVisible());
  // The list shrank from two rows to one. The second row's widget is still found, so it has to be
  // hidden and not deleted.
  EXPECT_FALSE(find(QStringLiteral("wizard.review.row.1"))->isVisible());
}

}  // namespace
}  // namespace corvane::ui::testing
