// The Reports tab and its tab host through their widgets, over the
// stand-in in a zone at UTC+2: the tabs, the date filter at its edges, the
// status chips and the search, the presets after a custom range, the
// summary line, the "Archived" tag following the state's sets, and the list
// card's states. Each state is pictured.
#include <QtGui/QContextMenuEvent>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QLineEdit>

#include "ui/screens/history/history_screen.h"
#include "ui/screens/reports/reports_test_fixture.h"

namespace corvane::ui::testing {
namespace {

// Adds nothing to the shared fixture; the derived name only gives these tests a suite of their
// own.
class ReportsScreenTest : public ReportsTest {};

// Runs the tab host through a full round: Reports on opening, then Company Usage, back to Reports,
// then Job History. The preset changed on the way shows whether page state outlives a tab change.
TEST_F(ReportsScreenTest, TabHostOpensOnReportsAndBuildsEachTabAnew) {
  // Completed an hour ago, so the report lies inside the 30-day range the page opens with and
  // needs no date picking to be listed.
  seedReport({.setName = "Documents", .completedAt = QDateTime::currentDateTimeUtc().addSecs(-3600)
                                                        .toString(Qt::ISODate).toStdString()});
  openReports();
  QTabBar* bar = tabs_->tabBar();
  ASSERT_EQ(bar->count(), 3);
  EXPECT_EQ(bar->tabText(0), "Reports");
  EXPECT_EQ(bar->tabText(1), "Company Usage");
  EXPECT_EQ(bar->tabText(2), "Job History");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(bar->tabIcon(i).isNull()) << i;
  EXPECT_FALSE(bar->expanding());
  EXPECT_TRUE(bar->usesScrollButtons());
  EXPECT_LT(bar->mapTo(tabs_, QPoint(0, 0)).x(), 40) << "the bar sits at the left";
  EXPECT_EQ(bar->currentIndex(), 0);
  ReportsScreen* first = reportsTab();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->loading()) << "the first load ran when the page opened";
  EXPECT_EQ(rowNames(), std::vector<QString>({"Documents"}));
  shot(QStringLiteral("tabs_reports"));

  // The wheel over the bar does not change tabs.
  QWheelEvent wheel(QPointF(10, 10), bar->mapToGlobal(QPointF(10, 10)), {}, QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  // Sent through the application so that the host's event filter on the bar sees it first. Calling
  // the bar's own handler would bypass the filter under test. The delta of -120 is one notch down,
  // which would otherwise ask for the next tab.
  QApplication::sendEvent(bar, &wheel);
  EXPECT_EQ(bar->currentIndex(), 0);

  // Narrow the range, open nothing; leave and come back: a new page with the 30-day range.
  click(QStringLiteral("reports.preset.7"));
  selectTab(1);
  ASSERT_NE(usageTab(), nullptr);
  EXPECT_EQ(find(QStringLiteral("screen.reports.list")), nullptr) << "a tab's page that is not shown is not kept";
  selectTab(0);
  ASSERT_NE(reportsTab(), nullptr);
  // The 7-day preset was set on the page that has since been deleted, so 30 here means a fresh
  // ReportsScreen and not a restored one.
  EXPECT_EQ(reportsTab()->range().start.daysTo(reportsTab()->range().end), 30);
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("reports.preset.30"))->isChecked());
  EXPECT_FALSE(reportsTab()->selectedReport() != nullptr);
  selectTab(2);
  EXPECT_NE(qobject_cast<HistoryScreen*>(tabs_->currentTabPage()), nullptr) << "the job history is the third tab";
  shot(QStringLiteral("tabs_history"));
}

// Seeds eleven reports around the edges of 2 to 10 March and checks which remain, then narrows the
// seven that do by chip and by search. Times without a zone designator count as local time, those
// ending in Z as UTC.
TEST_F(ReportsScreenTest, DateStatusAndSearchFilterTheLoadedList) {
  // Local time is UTC+2 throughout.
  seedReport({.setName = "End day late", .completedAt = "2025-03-10T23:59:30"});
  // One second range edge on each side: this midnight belongs to 11 March and is left out, while
  // 23:59:30 on the 10th stays in. At the other end, 00:00:00 on the 2nd stays in and 23:59:59 on
  // the 1st is left out.
  seedReport({.setName = "Day after", .completedAt = "2025-03-11T00:00:00"});
  seedReport({.setName = "Start day midnight", .completedAt = "2025-03-02T00:00:00"});
  // Only the zone conversion brings this one in: 22:30 UTC on 1 March is 00:30 on 2 March at
  // UTC+2. Comparing the date as written would drop it.
  seedReport({.setName = "Zoned 1 March", .completedAt = "2025-03-01T22:30:00Z"});
  seedReport({.setName = "Day before", .completedAt = "2025-03-01T23:59:59"});
  // The fixture stores an empty string as null, so this report has no status at all, just as the
  // nameless one below has no set name.
  seedReport({.setName = "No status", .completedAt = "2025-03-05T12:00:00", .status = ""});
  seedReport({.setName = "Cancelled run", .completedAt = "2025-03-05T12:00:00", .status = "cancelled"});
  seedReport({.setName = "My documents", .completedAt = "2025-03-06T08:00:00", .status = "warning"});
  seedReport({.setName = "", .completedAt = "2025-03-06T09:00:00", .status = "failed"});
  // A missing completion time and an unreadable one both keep a report out of the list, whatever
  // the range.
  seedReport({.setName = "Never completed", .completedAt = ""});
  seedReport({.setName = "Garbled time", .completedAt = "yesterday"});
  openReports();
  pickRange(QDate(2025, 3, 2), QDate(2025, 3, 10));

  // The order is the backend's, newest insert first, and not that of the completion times: "End
  // day late" completed last but was seeded first, so it is the bottom row. The report without a
  // set name shows as "Unknown".
  const std::vector<QString> inRange = {"Unknown",     "My documents",       "Cancelled run", "No status",
                                        "Zoned 1 March", "Start day midnight", "End day late"};
  EXPECT_EQ(rowNames(), inRange);
  EXPECT_EQ(label("reports.summary"), "7 reports between Mar 2, 2025 and Mar 10, 2025");

  // Rows show local time, like the rest of the page: 22:30 UTC is 00:30 on 2 March here.
  EXPECT_EQ(list()->textsAt(rowOf("Zoned 1 March")).completed, "2025-03-02 00:30");
  // The dot and the status chip judge a status separately. A missing status gets the green dot
  // here, yet the "success" case below does not list it; a cancelled run gets the red dot but is
  // not listed under "failed".
  EXPECT_EQ(list()->textsAt(rowOf("Cancelled run")).dot, QColor(0xEF, 0x44, 0x44));
  EXPECT_EQ(list()->textsAt(rowOf("No status")).dot, QColor(0x22, 0xC5, 0x5E));
  EXPECT_EQ(list()->textsAt(rowOf("My documents")).dot, QColor(0xF5, 0x9E, 0x0B));

  // One filter setting: the suffix of the chip's object name, the text typed into the search
  // field, and the row names expected in list order.
  struct Case {
    const char* chip;
    const char* search;
    std::vector<QString> names;
  };
  const std::vector<Case> cases = {
      {"success", "", {"Zoned 1 March", "Start day midnight", "End day late"}},  // a missing status is not "success"
      {"warning", "", {"My documents"}},
      {"failed", "", {"Unknown"}},                                                  // "cancelled" only under All
      {"all", "Docu", {"My documents"}},                                            // case-insensitive substring
      {"all", "DOCUMENTS", {"My documents"}},
      {"all", "zzz", {}},
      {"all", "", inRange},                                                         // no set name: only without search
  };
  // The page is not reopened between cases, so each pass sets both the chip and the search text;
  // otherwise the filter of the case before would still apply.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chip) + " / " + c.search);
    click(QStringLiteral("reports.status.") + c.chip);
    auto* search = find<QLineEdit>(QStringLiteral("reports.search"));
    search->clear();
    search->setFocus();
    // Typed key by key, so the filter runs through the field's own change signals. For an empty
    // search, the clear above is the whole input.
    if (*c.search) QTest::keyClicks(search, c.search);
    pump();
    EXPECT_EQ(rowNames(), c.names);
    EXPECT_TRUE(find<QPushButton>(QStringLiteral("reports.status.") + c.chip)->isChecked());
  }
  // The "failed" chip leaves only the nameless report, and any search text drops that one too. The
  // list is then empty although the account has reports, which is why the hint speaks of filters
  // and not of running a first backup.
  click(QStringLiteral("reports.status.failed"));
  find<QLineEdit>(QStringLiteral("reports.search"))->setFocus();
  QTest::keyClicks(find<QLineEdit>(QStringLiteral("reports.search")), "nothing");
  pump();
  EXPECT_EQ(label("reports.summary"), "0 reports between Mar 2, 2025 and Mar 10, 2025");
  EXPECT_TRUE(find(QStringLiteral("reports.empty"))->isVisible());
  EXPECT_EQ(label("reports.empty.title"), "No reports in this date range");
  EXPECT_EQ(label("reports.empty.hint"), "Try expanding the date range or clearing filters.");
  shot(QStringLiteral("empty_range"));
}

TEST_F(ReportsScreenTest, PresetsFollowTheRangeLengthAlsoAfterACustomRange) {
  openReports();
  // Collects every checked preset instead of looking for one, so two buttons checked at once, or
  // none, show up in the comparison.
  auto checked = [this] {
    QStringList on;
    for (const char* days : {"7", "30", "90", "365"}) {
      if (find<QPushButton>(QStringLiteral("reports.preset.") + days)->isChecked()) on << days;
    }
    return on;
  };
  EXPECT_EQ(checked(), QStringList({"30"})) << "the page opens on the last 30 days";
  pickRange(QDate(2025, 1, 1), QDate(2025, 1, 31));
  EXPECT_EQ(checked(), QStringList({"30"})) << "1 to 31 January is 30 whole days";
  EXPECT_EQ(find<QPushButton>(QStringLiteral("reports.range"))->text(), "Jan 1, 2025  →  Jan 31, 2025");
  // 1 to 20 January is 19 days, which matches no preset. All four buttons must then be unchecked,
  // so they cannot work as a group that keeps one checked at all times.
  pickRange(QDate(2025, 1, 1), QDate(2025, 1, 20));
  EXPECT_EQ(checked(), QStringList());
  click(QStringLiteral("reports.preset.90"));
  EXPECT_EQ(checked(), QStringList({"90"}));
  const ReportRange range = reportsTab()->range();
  // 90 days of 86400 seconds are 7,776,000 seconds exactly. The fixture's zone has no daylight
  // saving; in a zone that has it, the same calendar span could be an hour longer or shorter.
  EXPECT_EQ(range.start.secsTo(range.end), 90 * 86400);
  click(QStringLiteral("reports.preset.365"));
  EXPECT_EQ(checked(), QStringList({"365"}));

  // The picker opens preselected with the range, from 1 January 2020 to tomorrow.
  click(QStringLiteral("reports.range"));
  QDialog* dialog = presenter_.current();
  ASSERT_NE(dialog, nullptr);
  auto* start = dialog->findChild<QCalendarWidget*>(QStringLiteral("dateRangePicker.start"));
  auto* end = dialog->findChild<QCalendarWidget*>(QStringLiteral("dateRangePicker.end"));
  EXPECT_EQ(start->minimumDate(), QDate(2020, 1, 1));
  EXPECT_EQ(end->maximumDate(), QDate::currentDate().addDays(1));
  // The picker works on whole days, so the range's local dates are compared and its times of day
  // are left aside.
  EXPECT_EQ(start->selectedDate(), reportsTab()->range().start.date());
  EXPECT_EQ(end->selectedDate(), reportsTab()->range().end.date());
  shoot(dialog, QStringLiteral("reports/range_picker"));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel")));
  pump();
  EXPECT_EQ(checked(), QStringList({"365"})) << "cancelling leaves the range";
}

TEST_F(ReportsScreenTest, EmptyAccountSummaryAndNotificationCounts) {
  openReports();
  // The first ten characters are the count and the noun; the dates after them depend on the day
  // the test runs.
  EXPECT_EQ(label("reports.summary").left(10), "0 reports ");
  EXPECT_EQ(label("reports.empty.hint"), "Run a backup and your reports will appear here.");
  EXPECT_EQ(label("reports.notifications"), "No notification emails configured");
  EXPECT_FALSE(find(QStringLiteral("reports.listHeader"))->isVisible());
  shot(QStringLiteral("empty_account"));

  seedEmail("ops@example.com");
  seedReport({.completedAt = QDateTime::currentDateTime().addDays(-1).toString(Qt::ISODate).toStdString()});
  click(QStringLiteral("reports.refresh"));
  EXPECT_EQ(label("reports.notifications"), "1 notification email");
  EXPECT_TRUE(label("reports.summary").startsWith("1 report between ")) << label("reports.summary").toStdString();
  // This address is disabled and still counted: the label gives the number of configured
  // addresses, not of those that receive mail.
  seedEmail("billing@example.org", false);
  click(QStringLiteral("reports.refresh"));
  EXPECT_EQ(label("reports.notifications"), "2 notification emails");
}

TEST_F(ReportsScreenTest, ArchivedTagFollowsTheSetsOfThisMachine) {
  const std::string when = QDateTime::currentDateTime().addDays(-2).toString(Qt::ISODate).toStdString();
  // No set with this id is in the state, so the row is tagged. A report without a set id, like the
  // next one, names no set that could be gone and stays untagged.
  seedReport({.setName = "Old photos", .completedAt = when, .setId = "set-gone"});
  seedReport({.setName = "No set id", .completedAt = when, .setId = ""});
  openReports();
  auto archived = [this](const QString& name) {
    return list()->textsAt(rowOf(name)).archived;
  };
  EXPECT_TRUE(archived("Old photos"));
  EXPECT_FALSE(archived("No set id"));
  // The id is what ties the set to the report. No refresh is pressed after it, so the tag has to
  // change from the state's update alone.
  appState().addBackupSet(manualSet("set-gone", "Old photos"));
  pump();
  EXPECT_FALSE(archived("Old photos")) << "creating the set removes the tag without a reload";
}

}  // namespace
}  // namespace corvane::ui::testing

namespace corvane::ui::testing {
namespace {

// The widgets a Tab press reaches from `start`, in order, until `count` were found.
QStringList tabChain(QWidget* start, int count) {
  QStringList names;
  QWidget* w = start;
  // The focus chain is a ring, so the walk ends when it is back at the start; the bound of 500
  // steps ends it if the start is never met again.
  for (int guard = 0; guard < 500 && names.size() < count; ++guard) {
    w = w->nextInFocusChain();
    if (w == start) break;
    // The raw chain also holds hidden widgets and ones that Tab skips, so both are filtered here.
    // Widgets without an object name are passed over too: a new control shows up in these checks
    // only once it is named.
    if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(start->window()) && !w->objectName().isEmpty()) {
      names << w->objectName();
    }
  }
  return names;
}

// Covers the tab order of the list, the detail and the usage tab, the names a screen reader gets,
// and the row actions by keyboard.
TEST_F(ReportsScreenTest, KeyboardReachesEveryControlInOrderAndEveryButtonHasAName) {
  seedReport({.setName = "Documents", .completedAt = QDateTime::currentDateTime().addDays(-1).toString(Qt::ISODate).toStdString()});
  openReports();
  // The walk leaves out its starting widget, so the eleven names are those after the refresh
  // button.
  EXPECT_EQ(tabChain(find(QStringLiteral("reports.refresh")), 11),
            QStringList({"reports.range", "reports.preset.7", "reports.preset.30", "reports.preset.90",
                         "reports.preset.365", "reports.search", "reports.status.all", "reports.status.success",
                         "reports.status.warning", "reports.status.failed", "reports.list.rows"}));
  for (auto* button : reportsTab()->findChildren<QAbstractButton*>()) {
    // Visible controls of the page (a line edit's own icon buttons are the field's).
    if (!button->isVisibleTo(reportsTab()) || qobject_cast<QLineEdit*>(button->parentWidget())) continue;
    // Text or an accessible name is enough; a button that shows only an icon has no text and
    // therefore needs the name.
    EXPECT_FALSE(button->text().isEmpty() && button->accessibleName().isEmpty()) << button->objectName().toStdString();
  }
  // The row says "archived" because the default set id "set-docs" was never added to the state.
  // Only the start and the end are compared, since the completion time between them changes with
  // each run.
  const QString spoken = list()->model()->index(0, 0).data(Qt::AccessibleTextRole).toString();
  EXPECT_TRUE(spoken.startsWith("Documents (archived), success, completed ")) << spoken.toStdString();
  EXPECT_TRUE(spoken.endsWith(", Total 0, uploaded 0 B, Not yet emailed")) << spoken.toStdString();
  // The menu key offers what the row's buttons do.
  list()->setFocus();
  QTest::keyClick(list(), Qt::Key_Down);
  QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(), QPoint());
  // Carries the Keyboard reason, as the menu key would. The menu must open without blocking, or
  // this call would not return to read its entries.
  QApplication::sendEvent(list(), &menuKey);
  QStringList entries;
  for (QAction* action : list()->keyMenu()->actions()) entries << action->text();
  EXPECT_EQ(entries, QStringList({"Send", "Resend to all", "View details"}));
  EXPECT_TRUE(list()->keyMenu()->isVisible());
  list()->keyMenu()->hide();
  QTest::keyClick(list(), Qt::Key_Return);
  pump();
  EXPECT_TRUE(reportsTab()->selectedReport() != nullptr) << "Enter on a row opens its detail";
  EXPECT_EQ(tabChain(find(QStringLiteral("detail.back")), 2), QStringList({"detail.send", "detail.fileLog"}));

  selectTab(1);
  EXPECT_EQ(tabChain(find(QStringLiteral("usage.refresh")), 3),
            QStringList({"usage.period.weekly", "usage.period.monthly", "usage.send"}));
}

}  // namespace
}  // namespace corvane::ui::testing

namespace corvane::ui::testing {
namespace {

// Checks the plain text functions without a window, so it uses TEST and not the fixture.
TEST(ReportTextsTest, SummaryNotificationsAndFileLabels) {
  const ReportRange range{QDateTime(QDate(2025, 1, 5), QTime(9, 0)), QDateTime(QDate(2025, 2, 4), QTime(9, 0))};
  EXPECT_EQ(summaryText(0, range, false), "0 reports between Jan 5, 2025 and Feb 4, 2025");
  EXPECT_EQ(summaryText(1, range, false), "1 report between Jan 5, 2025 and Feb 4, 2025");
  EXPECT_EQ(summaryText(12, range, true), "12 reports between Jan 5, 2025 and Feb 4, 2025 (showing the newest 500)");
  EXPECT_EQ(notificationText(0), "No notification emails configured");
  EXPECT_EQ(notificationText(1), "1 notification email");
  EXPECT_EQ(notificationText(2), "2 notification emails");
  EXPECT_EQ(wholeDays(range), 30);
  // One second short of 30 days is 29 days, 23:59:59, which counts as 29.
  EXPECT_EQ(wholeDays({range.start, range.end.addSecs(-1)}), 29) << "truncated to whole days";
  // Known statuses get a label of their own, such as "Same" for "unchanged". An unknown one like
  // "renamed" comes back as it is, and an empty one stays empty.
  const std::pair<const char*, const char*> labels[] = {{"new", "New"},         {"modified", "Modified"},
                                                        {"unchanged", "Same"},  {"deleted", "Deleted"},
                                                        {"moved", "Moved"},     {"skipped", "Skipped"},
                                                        {"failed", "Failed"},   {"renamed", "renamed"},
                                                        {"", ""}};
  for (const auto& [status, label] : labels) EXPECT_EQ(fileStatusLabel(status), label) << status;
}

TEST_F(ReportsScreenTest, AFullLoadOf500SaysTheListIsCut) {
  openReports();
  Json reports = Json::array();
  const QString when = QDateTime::currentDateTime().addDays(-1).toString(Qt::ISODate);
  for (int i = 0; i < 500; ++i) {
    reports.push_back({{"id", "r" + std::to_string(i)}, {"backup_set_name", "Set " + std::to_string(i % 9)},
                       {"completed_at", when.toStdString()}});
  }
  // Hands the answer straight to the page, so no 500 rows need seeding. The parameter is taken by
  // value, so the array passed here is intact for the second call below.
  reportsTab()->applyLoaded(reports, Json::array());
  EXPECT_TRUE(label("reports.summary").endsWith("(showing the newest 500)")) << label("reports.summary").toStdString();
  EXPECT_EQ(list()->count(), 500);
  EXPECT_EQ(list()->height(), 500 * kReportRowHeight) << "the page scrolls, not the list";
  // With 499 reports the load is below the limit, so the note about the newest 500 must go.
  reports.erase(reports.begin());
  reportsTab()->applyLoaded(reports, Json::array());
  EXPECT_FALSE(label("reports.summary").contains("newest")) << label("reports.summary").toStdString();
}

}  // namespace
}  // namespace corvane::ui::testing
