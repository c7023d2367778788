// The detail of one report, resends, failures and the order of loads:
// opening a row's detail and going back without a reload, the badge and
// boxes, a detail without a completion time, a long file log, "Resend to
// all" with and without failures, a failing list that Refresh recovers,
// two loads ending out of order, and the page closed while loads run.
#include <QtGui/QHelpEvent>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolTip>
#include <QtWidgets/QTableView>
#include <QtWidgets/QToolButton>

#include "ui/screens/reports/file_log_model.h"
#include "ui/screens/reports/report_detail.h"
#include "ui/screens/reports/reports_test_fixture.h"
#include "ui/widgets/status_badge.h"

namespace corvane::ui::testing {
namespace {

class ReportDetailTest : public ReportsTest {
 protected:
  // Matches part of the path, so "/reports" counts list loads and detail loads alike. The result
  // is a running total, so a test compares two readings.
  int requestsTo(const std::string& path) {
    int n = 0;
    for (const auto& r : server_->requests()) n += r["path"].get<std::string>().find(path) != std::string::npos;
    return n;
  }
  // Sizes grow by 1 KB per entry and statuses repeat every eight. Entry 5, for example, is file-5
  // under quarter-2 with 6144 bytes and "skipped". With n = 8 each status occurs once, including
  // "odd", which has no display label of its own.
  static nlohmann::json files(int n) {
    static const char* const statuses[] = {"new", "modified", "unchanged", "deleted", "moved", "skipped", "failed", "odd"};
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < n; ++i) {
      list.push_back({{"path", "C:/Users/ada/Documents/projects/corvane/reports/quarter-" + std::to_string(i % 4 + 1) +
                                   "/very/long/folder/name/file-" + std::to_string(i) + ".xlsx"},
                      {"size", 1024 * (i + 1)},
                      {"status", statuses[i % 8]}});
    }
    return list;
  }
  // Answers the stand-in gave from an injected fault so far.
  int faultedAnswers() {
    int n = 0;
    // A recorded request without a "fault" entry counts as false, and each true adds 1.
    for (const auto& r : server_->requests()) n += r.value("fault", false);
    return n;
  }
  // Lets answers already on their way arrive (bounded, nothing to wait for).
  void settle() { pumpUntil([] { return false; }, std::chrono::milliseconds(300)); }
  // Yesterday in local time. Tests seeding with this leave the page's date range as it opens,
  // while the test with fixed 2025 dates has to pick a range.
  std::string recent() const {
    return QDateTime::currentDateTime().addDays(-1).toString(Qt::ISODate).toStdString();
  }
};

TEST_F(ReportDetailTest, RowOpensTheDetailAndBackReturnsToTheSameListWithoutAReload) {
  seedReport({.setName = "Documents",
              .completedAt = "2025-03-01T22:30:00Z",
              .status = "warning",
              .counts = {{"total", 8}, {"new", 3}, {"modified", 2}, {"unchanged", 1}, {"deleted", 1}, {"moved", 0},
                         {"skipped", 0}, {"failed", 1}},
              .bytesUploaded = 1536,
              .totalBytes = 3 * 1048576,
              .files = files(8)});
  // Falls inside the picked range too, so only the status filter can remove it from the list.
  seedReport({.setName = "Photos", .completedAt = "2025-03-03T10:00:00", .status = "failed"});
  openReports();
  pickRange(QDate(2025, 3, 1), QDate(2025, 3, 5));
  click(QStringLiteral("reports.status.warning"));
  ASSERT_EQ(rowNames(), std::vector<QString>({"Documents"}));
  // Read after the range and filter are set, so the comparison at the end counts only the requests
  // made by opening the detail and going back.
  const int listLoads = requestsTo("/reports");
  clickRow(rowOf("Documents"));
  ASSERT_TRUE(reportsTab()->selectedReport() != nullptr);
  ReportDetail* detail = reportsTab()->detail();
  ASSERT_TRUE(detail->isVisible());
  EXPECT_EQ(find<ElidedLabel>(QStringLiteral("detail.name"))->text(), "Documents");
  // The seeded 22:30 UTC on 1 March is expected as 00:30 on 2 March, so this holds in a local zone
  // two hours ahead of UTC.
  EXPECT_EQ(find<ElidedLabel>(QStringLiteral("detail.subtitle"))->text(), "Corvane Cloud · 2025-03-02 00:30:00");
  EXPECT_EQ(find<StatusBadge>(QStringLiteral("detail.badge"))->look().label, "Warning");
  const std::pair<const char*, const char*> counts[] = {{"New", "3"},   {"Modified", "2"}, {"Same", "1"},
                                                        {"Deleted", "1"}, {"Moved", "0"},  {"Skipped", "0"},
                                                        {"Failed", "1"}};
  for (const auto& [box, value] : counts) EXPECT_EQ(label(QStringLiteral("detail.count.") + box), value) << box;
  // 3 * 1048576 bytes make 3.0 MB, and 1536 / 1024 makes 1.5 KB.
  EXPECT_EQ(label("detail.totalSize"), "3.0 MB");
  EXPECT_EQ(label("detail.uploaded"), "1.5 KB");
  EXPECT_EQ(label("detail.recipients"), "0");
  auto* log = find<QTableView>(QStringLiteral("detail.fileLog"));
  ASSERT_EQ(log->model()->rowCount(), 8);
  // In the order of the seeded statuses: "unchanged" is shown as "Same", and the unknown "odd" is
  // shown as it came.
  const char* const labels[] = {"New", "Modified", "Same", "Deleted", "Moved", "Skipped", "Failed", "odd"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(log->model()->index(i, 2).data().toString(), labels[i]) << i;
  EXPECT_EQ(log->model()->index(1, 1).data().toString(), "2.0 KB");
  EXPECT_EQ(log->model()->headerData(0, Qt::Horizontal).toString(), "File Path");
  EXPECT_LE(log->height(), 600);
  shot(QStringLiteral("detail_short"));

  click(QStringLiteral("detail.back"));
  EXPECT_FALSE(reportsTab()->selectedReport() != nullptr);
  EXPECT_EQ(rowNames(), std::vector<QString>({"Documents"})) << "range and status filter kept";
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("reports.status.warning"))->isChecked());
  // The detail request also has "/reports" in its path, which accounts for the one extra.
  EXPECT_EQ(requestsTo("/reports"), listLoads + 1) << "one detail load, no list reload";
}

// Drives the widget alone, without page or server. One instance shows three reports in turn, so
// each check also proves that the values of the report before were replaced.
TEST_F(ReportDetailTest, DetailTextsForMissingTimesAndStatuses) {
  ReportDetail detail;
  detail.showReport({{"destination_label", "Local PC"}});
  EXPECT_EQ(detail.findChild<ElidedLabel*>(QStringLiteral("detail.name"))->text(), "Unknown");
  EXPECT_EQ(detail.findChild<ElidedLabel*>(QStringLiteral("detail.subtitle"))->text(), "Local PC · —");
  // A report without a status counts as successful.
  EXPECT_EQ(detail.findChild<StatusBadge*>(QStringLiteral("detail.badge"))->look().label, "Successful");
  detail.showReport({{"status", "failed"}, {"email_recipients", {"a@x.io", "b@x.io"}}});
  EXPECT_EQ(detail.findChild<StatusBadge*>(QStringLiteral("detail.badge"))->look().label, "Failed");
  EXPECT_EQ(detail.findChild<QLabel*>(QStringLiteral("detail.recipients"))->text(), "2");
  // A status outside the known ones becomes the badge's label unchanged.
  detail.showReport({{"status", "cancelled"}});
  EXPECT_EQ(detail.findChild<StatusBadge*>(QStringLiteral("detail.badge"))->look().label, "cancelled");
}

TEST_F(ReportDetailTest, LongFileLogScrollsInsideItsCardAndShowsOnlyRowsInView) {
  seedReport({.setName = "Projects archive", .completedAt = recent(), .files = files(2000)});
  openReports();
  clickRow(rowOf("Projects archive"));
  auto* log = find<QTableView>(QStringLiteral("detail.fileLog"));
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->model()->rowCount(), 2000);
  // 2000 rows of 28 px would need 56,000 px, so the cap decides the height.
  EXPECT_EQ(log->height(), 600);
  EXPECT_EQ(log->rowAt(0), 0);
  // With the log scrolled to the top, y = 590 lies in row 590 / 28 = 21. The bound of 25 leaves
  // some slack but fails if rows become much flatter.
  EXPECT_LT(log->rowAt(590), 25) << "about twenty rows in view";
  shot(QStringLiteral("detail_long_log"));
}

TEST_F(ReportDetailTest, ResendToAllReportsRecipientsAndFailures) {
  seedReport({.setName = "Documents", .completedAt = recent()});
  seedEmail("ops@example.com");
  seedEmail("it@example.com");
  openReports();
  chooseMore(rowOf("Documents"), QStringLiteral("Resend to all"));
  // A fatal check, because calling back() on an empty vector is undefined.
  ASSERT_FALSE(presenter_.messages.empty());
  EXPECT_EQ(presenter_.messages.back().text, "Report sent to 2 recipient(s)");
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::success);
  // Replaces the next answer only. Both numbers in the message follow from its lists: two
  // recipients and one failure, which turns the message from a success into a warning.
  replyOnce("PATCH", "/send-backup-report",
            R"({"data":{"recipients":["ops@example.com","it@example.com"],"failures":[{"email":"x"}]}})");
  chooseMore(rowOf("Documents"), QStringLiteral("Resend to all"));
  EXPECT_EQ(presenter_.messages.back().text, "Sent to 2 recipient(s); 1 failed");
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::warning);
  shot(QStringLiteral("resend_partial"));
  // Here the request itself fails, so the message carries the status code and the server's error
  // text, and its kind is error.
  replyOnce("PATCH", "/send-backup-report", R"({"error":"mail relay down"})", 502);
  chooseMore(rowOf("Documents"), QStringLiteral("Resend to all"));
  EXPECT_EQ(presenter_.messages.back().text, "Failed to send: ApiException(502): mail relay down");
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::error);
  // Resending from the row's menu must not open the detail.
  EXPECT_FALSE(reportsTab()->selectedReport() != nullptr);
}

TEST_F(ReportDetailTest, FailedDetailLoadIsAMessageAndAFailedListIsShownUntilRefreshRecovers) {
  seedReport({.setName = "Documents", .completedAt = recent()});
  openReports();
  // Queued after the list has loaded, so the detail request is the one that gets this answer.
  replyOnce("GET", "/reports", R"({"error":"database asleep"})", 503);
  chooseMore(rowOf("Documents"), QStringLiteral("View details"));
  EXPECT_EQ(presenter_.messages.back().text, "Failed to load report: ApiException(503): database asleep");
  // A failed detail load is a neutral message, unlike a failed send, which is an error.
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::neutral);
  EXPECT_FALSE(reportsTab()->selectedReport() != nullptr);

  replyOnce("GET", "/reports", R"({"error":"Service unavailable"})", 503);
  click(QStringLiteral("reports.refresh"));
  EXPECT_TRUE(find(QStringLiteral("reports.error"))->isVisible());
  EXPECT_EQ(label("reports.error"), "Failed to load: ApiException(503): Service unavailable");
  // The list widget is emptied and hidden while the error shows, yet the page still holds the
  // report it loaded earlier.
  EXPECT_EQ(list()->count(), 0);
  EXPECT_FALSE(list()->isVisible());
  EXPECT_EQ(reportsTab()->reports().size(), 1u) << "the list loaded before stays";
  shot(QStringLiteral("failed_load"));
  // The injected answer is used up, so this refresh reaches the seeded data and clears the error.
  click(QStringLiteral("reports.refresh"));
  EXPECT_FALSE(find(QStringLiteral("reports.error"))->isVisible());
  EXPECT_EQ(rowNames(), std::vector<QString>({"Documents"}));
}

// Covers the texts of the list rows: the e-mail tooltip for sent and unsent reports, and one chip
// for each count that was seeded.
TEST_F(ReportDetailTest, ThreeStatusesPictured) {
  const QDateTime now = QDateTime::currentDateTime();
  seedReport({.setName = "Finance share", .completedAt = now.addDays(-3).toString(Qt::ISODate).toStdString(),
              .status = "failed", .destination = "Network PC",
              .counts = {{"total", 120}, {"failed", 120}}});
  seedReport({.setName = "Design assets with a rather long name that does not fit",
              .completedAt = now.addDays(-2).toString(Qt::ISODate).toStdString(), .status = "warning",
              .destination = "S3-Compatible Storage",
              .counts = {{"total", 5321}, {"new", 12}, {"modified", 40}, {"deleted", 3}, {"failed", 2}},
              .bytesUploaded = 734003200, .emailed = true});
  seedReport({.setName = "Documents", .completedAt = now.addSecs(-3600).toString(Qt::ISODate).toStdString(),
              .counts = {{"total", 842}, {"new", 17}}, .bytesUploaded = 52428800, .emailed = true});
  seedEmail("ops@example.com");
  openReports();
  EXPECT_EQ(rowNames().size(), 3u);
  EXPECT_EQ(list()->textsAt(rowOf("Documents")).emailTooltip(), "Email sent");
  EXPECT_EQ(list()->textsAt(rowOf("Finance share")).emailTooltip(), "Not yet emailed");
  // Counts missing from the seed, such as unchanged or moved, get no chip.
  EXPECT_EQ(list()->textsAt(rowOf("Design assets with a rather long name that does not fit")).chipTexts(),
            QStringList({"Total 5321", "New 12", "Mod 40", "Del 3", "Fail 2"}));
  EXPECT_EQ(list()->textsAt(rowOf("Documents")).chipTexts(), QStringList({"Total 842", "New 17"}));
  EXPECT_EQ(list()->textsAt(rowOf("Finance share")).chipTexts(), QStringList({"Total 120", "Fail 120"}));
  // Tooltips by position: the e-mail icon and the menu button.
  const int finance = rowOf("Finance share");
  for (const auto& [rect, tip] : std::vector<std::pair<QRect, QString>>{
           {list()->emailRect(finance), "Not yet emailed"}, {list()->moreRect(finance), "More actions"}}) {
    // Sent straight to the viewport, so the test needs no real mouse or hover delay. The event
    // takes the same point twice, in viewport and in screen coordinates.
    QHelpEvent help(QEvent::ToolTip, rect.center(), list()->viewport()->mapToGlobal(rect.center()));
    QApplication::sendEvent(list()->viewport(), &help);
    EXPECT_EQ(QToolTip::text(), tip);
  }
  QToolTip::hideText();
  shot(QStringLiteral("list_three_statuses"));
}

TEST_F(ReportDetailTest, OnlyTheNewestLoadIsAppliedAndAClosedPageHearsNothing) {
  // Two loads have to overlap here, which needs real worker threads. Tests without this call read
  // the result right after the click.
  useWorkerThreads();
  seedReport({.setName = "Fresh", .completedAt = recent()});
  standin::AccountBackendFault slow;
  slow.method = "GET";
  slow.pathPrefix = "/functions/v1/reports";
  slow.status = 200;
  slow.delayMs = 1500;
  // A report named "Stale" exists only in this delayed answer, so seeing that name in a row would
  // mean the older load had been applied.
  slow.body = R"({"data":{"reports":[{"id":"old","backup_set_name":"Stale","completed_at":")" + recent() + R"("}]}})";
  server_->addFault(slow);
  openReports();
  ASSERT_TRUE(reportsTab()->loading());
  EXPECT_EQ(label("reports.summary"), "Loading...");
  EXPECT_TRUE(find(QStringLiteral("reports.ring"))->isVisible());
  EXPECT_TRUE(find<QToolButton>(QStringLiteral("reports.refresh"))->isEnabled()) << "Refresh stays enabled";
  shot(QStringLiteral("first_load"));
  click(QStringLiteral("reports.refresh"));  // the second load answers at once
  ASSERT_TRUE(pumpUntil([&] { return !reportsTab()->loading(); }));
  EXPECT_EQ(rowNames(), std::vector<QString>({"Fresh"}));
  // The first answer arrives later and is dropped.
  ASSERT_TRUE(pumpUntil([&] { return faultedAnswers() == 1; }));
  // The server having answered does not mean the GUI has handled it. These 300 ms give a wrongly
  // applied late answer time to show up before the rows are checked again.
  settle();
  EXPECT_EQ(rowNames(), std::vector<QString>({"Fresh"}));

  // A page closed while its loads run: the answers find no page.
  server_->addFault(slow);
  click(QStringLiteral("reports.refresh"));
  selectTab(1);
  // The count runs from the start of the test, so 2 means the second slow answer has been given,
  // by now to a closed page.
  ASSERT_TRUE(pumpUntil([&] { return faultedAnswers() == 2; }));
  settle();
  // Shows that the tab really changed, so the missing list below means the page is gone.
  ASSERT_NE(usageTab(), nullptr);
  EXPECT_EQ(find(QStringLiteral("screen.reports.list")), nullptr);
}

TEST_F(ReportDetailTest, AResendStillReportsItsOutcomeAfterThePageIsGone) {
  useWorkerThreads();
  seedReport({.setName = "Documents", .completedAt = recent()});
  seedEmail("ops@example.com");
  openReports();
  // With worker threads the list arrives later, and the row must be there before its menu can be
  // used.
  ASSERT_TRUE(pumpUntil([&] { return !reportsTab()->loading(); }));
  standin::AccountBackendFault slow;
  slow.method = "PATCH";
  slow.pathPrefix = "/functions/v1/send-backup-report";
  slow.delayMs = 600;  // then the real answer
  server_->addFault(slow);
  chooseMore(rowOf("Documents"), QStringLiteral("Resend to all"));
  // Leaves the page during the 600 ms delay, so the send is still under way when its page is
  // destroyed.
  selectTab(1);
  ASSERT_EQ(find(QStringLiteral("screen.reports.list")), nullptr);
  // Waits for the outcome itself, as the message can come only after the delay. The empty check
  // must stand first, since back() needs an element.
  ASSERT_TRUE(pumpUntil([&] {
    return !presenter_.messages.empty() && presenter_.messages.back().text.startsWith("Report sent");
  }));
  EXPECT_EQ(presenter_.messages.back().text, "Report sent to 1 recipient(s)");
}

}  // namespace
}  // namespace corvane::ui::testing
