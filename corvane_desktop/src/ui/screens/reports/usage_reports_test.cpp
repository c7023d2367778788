// The Company Usage tab: period anchors in UTC, slugs and labels, rates and
// bars, top lists and both forms of the backend's answer as pure rules; the
// tab through its widgets: the slug sent for a past period, the period
// switch, the send flow with its period start, a failed load, two loads
// ending out of order, and pictures of a week and a month.
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>

#include "ui/helpers/formats.h"

#include "ui/screens/reports/reports_test_fixture.h"
#include "ui/screens/reports/usage_content.h"
#include "ui/screens/reports/usage_rules.h"
#include "ui/theme/app_theme.h"

namespace corvane::ui::testing {
namespace {

// The text must carry "Z" or an offset: Qt reads ISO text without one as local time, and the
// result would then depend on the machine's zone. "2025-01-12T19:30:00-05:00" becomes 2025-01-13
// 00:30 UTC.
QDateTime utc(const char* text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toUTC(); }

// Keeps the anchors' order, so comparing the whole list also checks that the newest period comes
// first.
QStringList slugs(const std::vector<PeriodAnchor>& anchors) {
  QStringList out;
  for (const auto& a : anchors) out << slugOf(a);
  return out;
}

// 2025-01-12 is a Sunday, day 7 of the ISO week, so the week starts 6 days back on January 6. The
// eighth anchor lies 7 × 7 = 49 days before that, on 2024-11-18, which also takes the weeks across
// a year's end.
TEST(UsageRulesTest, WeeksBeginMondayMidnightUtc) {
  // Sunday 23:30 UTC: the week began six days before.
  auto sunday = periodAnchors("weekly", utc("2025-01-12T23:30:00Z"));
  // An assertion that ends the test, because the lines below index up to 7.
  ASSERT_EQ(sunday.size(), 8u);
  EXPECT_EQ(slugOf(sunday[0]), "2025-01-06");
  EXPECT_TRUE(sunday[0].current);
  EXPECT_EQ(slugOf(sunday[7]), "2024-11-18");
  EXPECT_EQ(anchorLabel("weekly", sunday[0]), "This Week");
  EXPECT_EQ(anchorLabel("weekly", sunday[1]), "Week of Dec 30");
  // Monday 00:10 UTC: a new week.
  EXPECT_EQ(slugOf(periodAnchors("weekly", utc("2025-01-13T00:10:00Z"))[0]), "2025-01-13");
  // UTC−5 on Sunday evening after 19:00 local is already Monday in UTC.
  EXPECT_EQ(slugOf(periodAnchors("weekly", utc("2025-01-12T19:30:00-05:00"))[0]), "2025-01-13");
}

// Months are counted back from the 1st, so the short month of February changes nothing, and the
// step from January to December also changes the year in slug and label.
TEST(UsageRulesTest, MonthsInFebruaryReachBackToJulyOfTheYearBefore) {
  const auto anchors = periodAnchors("monthly", utc("2025-02-14T09:00:00Z"));
  EXPECT_EQ(slugs(anchors), QStringList({"2025-02-01", "2025-01-01", "2024-12-01", "2024-11-01", "2024-10-01",
                                         "2024-09-01", "2024-08-01", "2024-07-01"}));
  QStringList labels;
  for (const auto& a : anchors) labels << anchorLabel("monthly", a);
  EXPECT_EQ(labels, QStringList({"This Month", "Jan 2025", "Dec 2024", "Nov 2024", "Oct 2024", "Sep 2024", "Aug 2024",
                                 "Jul 2024"}));
  // The three outcomes: no slug picks the current anchor, a listed slug its index, and a slug
  // outside the eight gives -1, so nothing is highlighted.
  EXPECT_EQ(highlightedAnchor(anchors, ""), 0);
  EXPECT_EQ(highlightedAnchor(anchors, "2024-12-01"), 2);
  EXPECT_EQ(highlightedAnchor(anchors, "2023-01-01"), -1);
}

TEST(UsageRulesTest, RatesBarsAndPeriodLine) {
  // 2 of 3 is 66.67 and rounds to 67; 1 of 8 is 12.5 and rounds up to 13; a total of 0 gives 0
  // without dividing.
  EXPECT_EQ(successRate(3, 2), 67);
  EXPECT_EQ(successRate(8, 1), 13);
  EXPECT_EQ(successRate(0, 0), 0);
  EXPECT_EQ(successRate(8, 4), 50);
  // The colour depends on the number of failures alone: none is success, one is already a warning.
  EXPECT_EQ(rateColour(0), AppTheme::success());
  EXPECT_EQ(rateColour(1), AppTheme::warning());
  EXPECT_EQ(statusBar(0, 0).text, "0 (0%)");
  EXPECT_DOUBLE_EQ(statusBar(0, 0).fill, 0);
  EXPECT_EQ(statusBar(1, 8).text, "1 (13%)");
  EXPECT_EQ(statusBar(2, 3).text, "2 (67%)");
  // The end carries a time, yet only its written date counts, so the line reads the same in every
  // time zone.
  EXPECT_EQ(periodLine(Json::parse(R"({"period_start":"2025-01-06","period_end":"2025-01-12T23:59:59Z"})")),
            "Jan 6, 2025  →  Jan 12, 2025");
  // A missing end and a start that is no date both give the dash for the whole line, never half a
  // range.
  EXPECT_EQ(periodLine(Json::parse(R"({"period_start":"2025-01-06"})")), "—");
  EXPECT_EQ(periodLine(Json::parse(R"({"period_start":"soon","period_end":"2025-01-12"})")), "—");
}

TEST(UsageRulesTest, TopListsAreCutToFiveAndBothAnswerFormsAreRead) {
  Json devices = Json::array();
  // Seven devices go two beyond the cut. Using i as the backup count gives 0, 1 and 2 in the first
  // rows, which covers the plural on both sides of the singular.
  for (int i = 0; i < 7; ++i) devices.push_back({{"name", "PC-" + std::to_string(i)}, {"backups", i}, {"bytes", 1536.9}});
  // Without its name the first device has to show the fallback text.
  devices[0].erase("name");
  const auto rows = topRows(devices, false);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].name, "Unknown");
  EXPECT_EQ(rows[0].backups, "0 backups");
  EXPECT_EQ(rows[1].backups, "1 backup");
  EXPECT_EQ(rows[2].backups, "2 backups");
  EXPECT_EQ(rows[1].bytes, "1.5 KB");
  // Only with the second argument true is deviceName read into the detail; an empty one stays
  // empty.
  const auto sets = topRows(Json::parse(R"([{"name":"Docs","deviceName":""},{"name":"Mail","deviceName":"PC-1"}])"), true);
  EXPECT_EQ(sets[0].detail, "");
  EXPECT_EQ(sets[1].detail, "PC-1");

  EXPECT_EQ(usageReportOf(Json::parse(R"({"report":{"total_backups":4}})"))["total_backups"], 4);
  EXPECT_EQ(usageReportOf(Json::parse(R"({"total_backups":5,"period":"weekly"})"))["total_backups"], 5);
  // A null "report" is not an object, so the answer itself is taken as the report and its 6 is
  // found.
  EXPECT_EQ(usageReportOf(Json::parse(R"({"report":null,"total_backups":6})"))["total_backups"], 6);
  EXPECT_TRUE(usageReportOf(Json::object()).empty());
}

// A week of activity and a month of it, in the nested form.
std::string cannedReport(const char* period, int days, int failed) {
  Json daily = Json::array();
  for (int i = 0; i < days; ++i) {
    char date[32];
    // The zero padding keeps the date ten characters long, and the modulo keeps the day within 1
    // to 31.
    std::snprintf(date, sizeof date, "2025-01-%02d", (i % 31) + 1);
    // Gives uneven counts from 0 to 5: the first four days get 3, 4, 5 and 0, so the chart also
    // has a day without backups.
    daily.push_back({{"date", date}, {"count", (i * 7 + 3) % 6}});
  }
  Json devices = Json::array(), sets = Json::array();
  // Seven of each, so that the cut to five shows in the widgets too. The first set has a single
  // backup for the singular text, and the sets at odd indexes have an empty device name.
  for (int i = 0; i < 7; ++i) {
    devices.push_back({{"name", "DESKTOP-" + std::to_string(100 + i)}, {"backups", 9 - i}, {"bytes", 1e9 / (i + 1)}});
    sets.push_back({{"name", "Set " + std::to_string(i + 1)}, {"backups", i == 0 ? 1 : 4}, {"bytes", 5e8},
                    {"deviceName", i % 2 ? "" : "DESKTOP-100"}});
  }
  // One warning is fixed and the successes are what remains of 8, so the three states always add
  // up to the total: failed = 1 gives 6 + 1 + 1. Tests that change the total must keep this sum.
  Json report = {{"period_start", "2025-01-01"}, {"period_end", days == 7 ? "2025-01-07" : "2025-01-31"},
                 {"total_backups", 8},           {"successful_backups", 8 - failed - 1},
                 {"warning_backups", 1},         {"failed_backups", failed},
                 {"total_bytes_uploaded", 3.5e9}, {"unique_devices", 7},
                 {"unique_backup_sets", 12},     {"files_new", 120},
                 {"files_modified", 48},          {"files_unchanged", 9000},
                 {"files_deleted", 3},           {"files_failed", failed},
                 {"daily_activity", daily},      {"top_devices", devices},
                 {"top_backup_sets", sets}};
  // The report sits under "report" inside "data", the nested form; usageReportOf looks for
  // "report" only.
  return Json({{"data", {{"period", period}, {"report", report}}}}).dump();
}

class UsageReportsTest : public ReportsTest {
 protected:
  // Returns with the first load finished, which the last assertion checks. A test that needs to
  // see the loading state selects the tab itself, after useWorkerThreads.
  void openUsage() {
    openReports();
    selectTab(1);
    ASSERT_NE(usageTab(), nullptr);
    ASSERT_FALSE(usageTab()->loading());
  }
  // Counts GET requests only, so sending a report, a POST to the same path, does not disturb the
  // tests that compare sizes or look at back() for the latest load.
  std::vector<std::string> usageQueries() {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) {
      if (r["method"] == "GET" && r["path"].get<std::string>().find("/usage-report") != std::string::npos) {
        out.push_back(r["query"]);
      }
    }
    return out;
  }
  // Sets one answer for the usage-report GETs. A test that wants another answer later calls
  // clearFaults first, as the change from week to month does.
  void always(const std::string& body) {
    standin::AccountBackendFault f;
    f.method = "GET";
    f.pathPrefix = "/functions/v1/usage-report";
    f.status = 200;
    f.body = body;
    f.times = -1;
    server_->addFault(f);
  }
};

TEST_F(UsageReportsTest, PastPeriodsSendTheirSlugAndThePeriodSwitchClearsIt) {
  openUsage();
  // The current period is asked for without a start.
  EXPECT_EQ(usageQueries().back(), "period=weekly");
  EXPECT_EQ(usageTab()->period(), "weekly");
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("usage.period.weekly"))->isChecked());
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("usage.anchor.0"))->isChecked());
  EXPECT_EQ(find<QPushButton>(QStringLiteral("usage.anchor.0"))->text(), "This Week");
  // The expected slugs are worked out from the current time, so the test is not tied to a date.
  const auto anchors = periodAnchors("weekly", QDateTime::currentDateTimeUtc());
  // Anchor 3 begins 21 days before this week's Monday.
  click(QStringLiteral("usage.anchor.3"));
  EXPECT_EQ(usageQueries().back(), "period=weekly&start=" + slugOf(anchors[3]).toStdString());
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("usage.anchor.3"))->isChecked());
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("usage.anchor.0"))->isChecked());
  // A week runs from its Monday to the Sunday 6 days later, both days included.
  EXPECT_EQ(label("usage.snapshot.period"),
            QStringLiteral("%1  →  %2").arg(formatShortDate(anchors[3].start.date()),
                                            formatShortDate(anchors[3].start.date().addDays(6))));
  const std::size_t before = usageQueries().size();
  click(QStringLiteral("usage.anchor.3"));
  EXPECT_EQ(usageQueries().size(), before + 1) << "a click on the highlighted period loads again";
  click(QStringLiteral("usage.anchor.0"));
  EXPECT_EQ(usageQueries().back(), "period=weekly") << "This Week leaves the start out";

  // A past week is chosen first so that there is a slug to clear; kept, it would be sent as the
  // start of a month.
  click(QStringLiteral("usage.anchor.2"));
  click(QStringLiteral("usage.period.monthly"));
  EXPECT_EQ(usageQueries().back(), "period=monthly") << "switching period shows the current month";
  EXPECT_TRUE(usageTab()->selectedSlug().isEmpty());
  EXPECT_EQ(label("usage.snapshot.title"), "Monthly Snapshot");
  EXPECT_EQ(find<QPushButton>(QStringLiteral("usage.anchor.0"))->text(), "This Month");
  // Unlike a click on the highlighted anchor, a click on the period already shown must not load
  // again.
  const std::size_t afterSwitch = usageQueries().size();
  click(QStringLiteral("usage.period.monthly"));
  EXPECT_EQ(usageQueries().size(), afterSwitch) << "the same period does nothing";
}

TEST_F(UsageReportsTest, AWeekAndAMonthOfActivity) {
  // Has to come before openUsage, whose load would otherwise get the server's ordinary answer.
  always(cannedReport("weekly", 7, 1));
  openUsage();
  EXPECT_EQ(label("usage.rate"), "75% success rate");  // 6 of 8
  EXPECT_EQ(find<QLabel>(QStringLiteral("usage.rate"))->styleSheet(),
            QStringLiteral("color: %1;").arg(AppTheme::warning().name()));
  EXPECT_EQ(label("usage.totalBackups"), "8");
  // Units are steps of 1024: 3.5e9 / 1024³ is about 3.26, shown as 3.3.
  EXPECT_EQ(label("usage.dataBackedUp"), "3.3 GB");
  EXPECT_EQ(label("usage.bar.Successful.text"), "6 (75%)");
  // 1 of 8 is 12.5% and rounds to 13. Each bar rounds by itself, so the three percentages here add
  // up to 101.
  EXPECT_EQ(label("usage.bar.Warning.text"), "1 (13%)");
  EXPECT_EQ(label("usage.files.Unchanged"), "9000");
  EXPECT_EQ(usageTab()->content()->chart()->entries().size(), 7u);
  int devices = 0;
  for (int i = 0; i < 7; ++i) {
    // A row beyond the fifth may be missing or just hidden; the null check lets either count as
    // not shown.
    QWidget* row = find(QStringLiteral("usage.topDevices.row.%1").arg(i));
    devices += row && row->isVisible();
  }
  EXPECT_EQ(devices, 5) << "seven devices, five shown";
  EXPECT_EQ(label("usage.topSets.row.0.backups"), "1 backup");
  EXPECT_EQ(label("usage.topSets.row.1.backups"), "4 backups");
  EXPECT_FALSE(find(QStringLiteral("usage.topSets.row.1.detail"))->isVisible()) << "an empty device name";
  EXPECT_TRUE(find(QStringLiteral("usage.topSets.row.0.detail"))->isVisible());
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("usage.send"))->isEnabled());
  shot(QStringLiteral("usage_weekly"));
  // The scroll bar limits the value to its maximum, so this goes to the bottom whatever the
  // content's height.
  find<QScrollArea>(QStringLiteral("usage.scroll"))->verticalScrollBar()->setValue(10000);
  shot(QStringLiteral("usage_weekly_bottom"));

  // Removes the weekly answer before the monthly one is set.
  server_->clearFaults();
  always(cannedReport("monthly", 31, 0));
  click(QStringLiteral("usage.period.monthly"));
  EXPECT_EQ(usageTab()->content()->chart()->entries().size(), 31u);
  // No failures leaves 7 of 8, or 87.5%, rounded to 88. The remaining warning does not stop the
  // colour from being the success one.
  EXPECT_EQ(label("usage.rate"), "88% success rate");
  EXPECT_EQ(find<QLabel>(QStringLiteral("usage.rate"))->styleSheet(),
            QStringLiteral("color: %1;").arg(AppTheme::success().name()));
  find<QScrollArea>(QStringLiteral("usage.scroll"))->verticalScrollBar()->setValue(420);
  shot(QStringLiteral("usage_monthly"));
}

TEST_F(UsageReportsTest, AnEmptyReportShowsZerosAndTheEmptyTexts) {
  // An answer without any report keys counts as a report of zeros, not as a failed load.
  always(R"({"data":{}})");
  openUsage();
  EXPECT_EQ(label("usage.rate"), "0% success rate");
  // With no failures the colour is the success one even at a rate of 0%.
  EXPECT_EQ(find<QLabel>(QStringLiteral("usage.rate"))->styleSheet(),
            QStringLiteral("color: %1;").arg(AppTheme::success().name()));
  for (const char* bar : {"Successful", "Warning", "Failed"}) {
    EXPECT_EQ(label(QStringLiteral("usage.bar.%1.text").arg(bar)), "0 (0%)");
  }
  EXPECT_EQ(label("usage.snapshot.period"), "—");
  // The daily card disappears when there are no days, while the two top lists stay and show their
  // own texts.
  EXPECT_FALSE(find(QStringLiteral("usage.dailyCard"))->isVisible());
  EXPECT_EQ(label("usage.topDevices.empty"), "No device activity in this period.");
  EXPECT_EQ(label("usage.topSets.empty"), "No backup sets ran in this period.");
  EXPECT_TRUE(find(QStringLiteral("usage.topSets.empty"))->isVisible());
}

TEST_F(UsageReportsTest, FailedLoadKeepsTheEarlierReportForSending) {
  openUsage();
  // Set after the first load, so a good report is already held when the 503 arrives, and used up
  // by one refresh, so the next one succeeds.
  replyOnce("GET", "/usage-report", R"({"error":"Service unavailable"})", 503);
  click(QStringLiteral("usage.refresh"));
  EXPECT_TRUE(find(QStringLiteral("usage.errorCard"))->isVisible());
  EXPECT_EQ(label("usage.error"), "Failed to load: ApiException(503): Service unavailable");
  EXPECT_FALSE(find(QStringLiteral("usage.content"))->isVisible());
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("usage.send"))->isEnabled()) << "a report loaded earlier";
  EXPECT_TRUE(find<QToolButton>(QStringLiteral("usage.refresh"))->isEnabled());
  shot(QStringLiteral("usage_failed"));
  click(QStringLiteral("usage.refresh"));
  EXPECT_TRUE(find(QStringLiteral("usage.content"))->isVisible());
}

TEST_F(UsageReportsTest, SendingAPastWeekRecordsItsStart) {
  seedEmail("ops@acme.io");
  // The second address is switched off; it must appear in the dialog but not among the recipients.
  seedEmail("off@acme.io", false);
  openUsage();
  click(QStringLiteral("usage.anchor.1"));
  const QString slug = usageTab()->selectedSlug();
  ASSERT_FALSE(slug.isEmpty());
  click(QStringLiteral("usage.send"));
  pump();
  ASSERT_NE(presenter_.current(), nullptr);
  EXPECT_EQ(presenter_.current()->objectName(), "sendUsageDialog");
  EXPECT_EQ(label("sendDialog.title"), "Send Weekly Usage Report");
  EXPECT_EQ(find(QStringLiteral("sendDialog.entry.1.disabled")), nullptr) << "dimmed only, no tag";
  shoot(presenter_.current(), QStringLiteral("reports/send_usage_dialog"));
  click(QStringLiteral("sendDialog.send"));
  pump();
  // Needed before the index below: size() - 2 is unsigned and would wrap around with fewer than
  // two messages. The progress message comes just before the result.
  ASSERT_GE(presenter_.messages.size(), 2u);
  const auto& generating = presenter_.messages[presenter_.messages.size() - 2];
  EXPECT_EQ(generating.text, "Generating PDF and sending…");
  EXPECT_EQ(generating.duration, std::chrono::seconds(2));
  EXPECT_EQ(presenter_.messages.back().text, "Usage report sent to 1 recipient");
  nlohmann::json body;
  for (const auto& r : server_->requests()) {
    if (r["method"] == "POST" && r["path"].get<std::string>().find("/usage-report") != std::string::npos) body = r["body"];
  }
  EXPECT_EQ(body["period"], "weekly");
  // The e-mailed report must cover the week on screen, so the selected slug goes along as its
  // start.
  EXPECT_EQ(body["period_start"], slug.toStdString());
  EXPECT_EQ(body["recipients"], nlohmann::json({"ops@acme.io"}));
}

TEST_F(UsageReportsTest, TheNewestRequestWinsWhenLoadsEndOutOfOrder) {
  // Loads must run beside the GUI thread here, otherwise the first would be over before the second
  // could start.
  useWorkerThreads();
  openReports();
  standin::AccountBackendFault slow;
  slow.method = "GET";
  slow.pathPrefix = "/functions/v1/usage-report";
  slow.status = 200;
  slow.delayMs = 1200;
  // Three failures give 4 successes of 8, figures that belong to the late answer.
  slow.body = cannedReport("weekly", 7, 3);
  server_->addFault(slow);
  selectTab(1);  // the weekly load answers late
  ASSERT_TRUE(usageTab()->loading());
  EXPECT_FALSE(find<QToolButton>(QStringLiteral("usage.refresh"))->isEnabled()) << "no Refresh while loading";
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("usage.send"))->isEnabled()) << "no report yet";
  EXPECT_TRUE(find(QStringLiteral("usage.ring"))->isVisible());
  EXPECT_FALSE(find(QStringLiteral("usage.strip"))->isVisible());
  // The second request starts while the first is still waiting out its 1200 ms, and becomes the
  // newest.
  click(QStringLiteral("usage.period.monthly"));
  ASSERT_TRUE(pumpUntil([&] { return !usageTab()->loading(); }));
  EXPECT_EQ(label("usage.snapshot.title"), "Monthly Snapshot");
  // A copy, since the comparison at the end needs the report as it was before the late answer.
  const Json shown = *usageTab()->report();
  ASSERT_TRUE(pumpUntil([&] {
    int n = 0;
    for (const auto& r : server_->requests()) n += r.value("fault", false);
    return n == 1;
  }));
  // The condition is never true, so this runs the event loop for the full 300 ms and gives the
  // late answer time to reach the tab.
  pumpUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(*usageTab()->report(), shown) << "the late weekly answer is dropped";
  EXPECT_EQ(usageTab()->period(), "monthly");
}

}  // namespace
}  // namespace corvane::ui::testing
