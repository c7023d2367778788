// The Reports page end to end: a real backup of 300 files through the
// state's orchestrator reports to the account-backend stand-in; the tab
// lists it with the run's counts, its detail's file log lists exactly the
// run's files, and a restore of that run gives the same bytes; "Send"
// reaches exactly the ticked, de-duplicated recipients in the stand-in's
// outbox; a 503 on the list is shown and Refresh recovers; a usage-report
// send records the period start.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QTableView>

#include <set>

#include "ui/app/main_shell.h"
#include "ui/screens/reports/report_detail.h"
#include "ui/screens/reports/report_list.h"
#include "ui/screens/reports/reports_screen.h"
#include "ui/screens/reports/reports_tabs_screen.h"
#include "ui/screens/reports/usage_reports_screen.h"
#include "ui/testkit/screens_test_bed.h"
#include "ui/testkit/screenshot.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/elided_label.h"

namespace corvane::ui::testing {
namespace {

class ReportsEndToEndTest : public ScreensTest {
 protected:
  std::int64_t reportsAtStandin() const {
    return server_->query("SELECT COUNT(*) AS n FROM reports", Json::array())[0]["n"].get<std::int64_t>();
  }
  ReportsTabsScreen* tabs() { return qobject_cast<ReportsTabsScreen*>(app().mainShell()->currentPage()); }
  ReportsScreen* reportsTab() { return qobject_cast<ReportsScreen*>(tabs()->currentTabPage()); }
  QString text(const QString& name) const {
    auto* label = find<QLabel>(name);
    return label ? label->text() : QString();
  }
  bool loaded() { return pumpUntil([this] { return reportsTab() && !reportsTab()->loading(); }); }
};

TEST_F(ReportsEndToEndTest, ARealRunIsListedDetailedRestoredAndSent) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 300; ++i) {
    files["folder-" + std::to_string(i % 6) + "/file-" + std::to_string(i) + ".txt"] =
        "content of file " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 13 % 700), 'x');
  }
  const auto source = writeSource("reports-source", files);
  startApp();
  const BackupSet set = fileSet("set-e2e-reports", "Quarterly records", source, {localDestination("reports-dest")});
  ASSERT_TRUE(backUp(set));
  ASSERT_TRUE(pumpUntil([this] { return reportsAtStandin() == 1; }, std::chrono::seconds(30)));

  // Recipients: one backend address, a switched-off one, and a local duplicate of the first.
  server_->query("INSERT INTO notification_emails(id, user_id, email, notify_on_success, notify_on_failure, "
                 "notify_on_warning, notify_on_ransomware, created_at, enabled) VALUES "
                 "('m1', ?, 'ops@acme.io', 1, 1, 1, 1, '2026-01-01T00:00:01Z', 1), "
                 "('m2', ?, 'off@acme.io', 1, 1, 1, 1, '2026-01-01T00:00:02Z', 0)",
                 Json::array({userId_, userId_}));

  click(QStringLiteral("nav.reports"));
  ASSERT_TRUE(loaded());
  ReportList* list = reportsTab()->list();
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(list->textsAt(0).name, "Quarterly records");
  EXPECT_EQ(list->textsAt(0).chipTexts(), QStringList({"Total 300", "New 300"}));
  EXPECT_FALSE(list->textsAt(0).archived);
  shoot(&app().window(), QStringLiteral("reports_e2e/listed"));

  // The detail's file log holds exactly the run's files.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(0).topLeft() + QPoint(40, 12));
  ASSERT_TRUE(pumpUntil([this] { return reportsTab()->selectedReport() != nullptr; }));
  auto* log = find<QTableView>(QStringLiteral("detail.fileLog"));
  ASSERT_EQ(log->model()->rowCount(), 300);
  std::set<std::string> logged;
  for (int i = 0; i < 300; ++i) logged.insert(log->model()->index(i, 0).data().toString().toStdString());
  std::set<std::string> expected;
  for (const auto& [path, content] : files) {
    bool found = false;
    for (const std::string& p : logged) found = found || p.ends_with(path);
    EXPECT_TRUE(found) << path;
    expected.insert(path);
  }
  EXPECT_EQ(logged.size(), expected.size());
  EXPECT_EQ(text("detail.count.New"), "300");
  shoot(&app().window(), QStringLiteral("reports_e2e/detail"));
  EXPECT_EQ(restoreDiffers(set, 0, source), "");

  // Send from the detail: ops ticked, off unticked; a typed address and the local duplicate.
  appState().updateSetting("notification_emails", "OPS@acme.io");
  pump();
  click(QStringLiteral("detail.send"));
  ASSERT_TRUE(pumpUntil([this] { return presenter_.current() != nullptr; }));
  auto* field = find<QLineEdit>(QStringLiteral("sendDialog.email"));
  field->setFocus();
  QTest::keyClicks(field, "auditor@example.com");
  click(QStringLiteral("sendDialog.add"));
  find<QCheckBox>(QStringLiteral("sendDialog.entry.0.check"))->click();  // untick ops
  field->setFocus();
  QTest::keyClicks(field, "ops@acme.io");
  click(QStringLiteral("sendDialog.add"));
  find<QCheckBox>(QStringLiteral("sendDialog.entry.0.check"))->click();  // and tick it again
  click(QStringLiteral("sendDialog.send"));
  ASSERT_TRUE(pumpUntil([this] {
    return !presenter_.messages.empty() && presenter_.messages.back().text.startsWith("Report sent");
  }));
  std::vector<std::string> outbox;
  for (const auto& mail : server_->outbox()) {
    if (mail["kind"] == "backup_report") outbox.push_back(mail["recipient"]);
  }
  EXPECT_EQ(outbox, (std::vector<std::string>{"ops@acme.io", "auditor@example.com"}));
  EXPECT_EQ(presenter_.messages.back().text, "Report sent to 2 recipient(s)");

  // A 503 on the list, then Refresh.
  click(QStringLiteral("detail.back"));
  replyOnce("GET", "/reports", R"({"error":"Service unavailable"})", 503);
  click(QStringLiteral("reports.refresh"));
  ASSERT_TRUE(loaded());
  EXPECT_EQ(text("reports.error"), "Failed to load: ApiException(503): Service unavailable");
  click(QStringLiteral("reports.refresh"));
  ASSERT_TRUE(loaded());
  EXPECT_FALSE(find(QStringLiteral("reports.error"))->isVisible());
  ASSERT_EQ(reportsTab()->list()->count(), 1);
  EXPECT_TRUE(reportsTab()->list()->textsAt(0).emailed);

  // The usage tab counts the run; a send of last week records that week's start.
  QTabBar* bar = tabs()->tabBar();
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
  auto usage = [&] { return qobject_cast<UsageReportsScreen*>(tabs()->currentTabPage()); };
  ASSERT_TRUE(pumpUntil([&] { return usage() && !usage()->loading(); }));
  EXPECT_EQ(text("usage.totalBackups"), "1");
  EXPECT_EQ(text("usage.files.New"), "300");
  shoot(&app().window(), QStringLiteral("reports_e2e/usage"));
  click(QStringLiteral("usage.anchor.1"));
  ASSERT_TRUE(pumpUntil([&] { return !usage()->loading(); }));
  const std::string slug = usage()->selectedSlug().toStdString();
  click(QStringLiteral("usage.send"));
  ASSERT_TRUE(pumpUntil([this] { return presenter_.current() != nullptr; }));
  click(QStringLiteral("sendDialog.send"));
  ASSERT_TRUE(pumpUntil([this] {
    return !presenter_.messages.empty() && presenter_.messages.back().text.startsWith("Usage report sent");
  }));
  Json body;
  for (const auto& r : server_->requests()) {
    if (r["method"] == "POST" && r["path"].get<std::string>().ends_with("/usage-report")) body = r["body"];
  }
  EXPECT_EQ(body["period_start"], slug);
  EXPECT_EQ(body["recipients"], Json({"ops@acme.io"}));
}

}  // namespace
}  // namespace corvane::ui::testing
