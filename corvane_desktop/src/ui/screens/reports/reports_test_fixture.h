#pragma once
// Window tests of the Reports page over the real state and the
// account-backend stand-in, in a zone two hours east of UTC: reports and
// notification addresses are seeded in the stand-in's tables, the page is
// opened from the navigation rail, and the pickers and dialogs are answered
// through the journaling presenter.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QCalendarWidget>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabBar>

#include <cstdlib>
#include <ctime>
#include <string>

#include "ui/app/main_shell.h"
#include "ui/screens/reports/report_list.h"
#include <QtWidgets/QMenu>
#include "ui/screens/reports/reports_screen.h"
#include "ui/screens/reports/reports_tabs_screen.h"
#include "ui/screens/reports/usage_reports_screen.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"
#include "ui/widgets/elided_label.h"

// Failures name texts instead of their bytes.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace corvane::ui::testing {

class ReportsTest : public UiTest {
 protected:
  void SetUp() override {
    // UTC+2 all year, so local midnight and the zone designators differ.
    ::setenv("TZ", "XXX-2", 1);
    ::tzset();
    UiTest::SetUp();
  }
  void TearDown() override {
    UiTest::TearDown();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  struct SeedReport {
    std::string setName = "Documents";  // "" stores none
    std::string completedAt;            // "" stores none
    std::string status = "success";     // "" stores none
    std::string setId = "set-docs";
    std::string destination = "Corvane Cloud";
    nlohmann::json counts = nlohmann::json::object();
    std::int64_t bytesUploaded = 0;
    std::int64_t totalBytes = 0;
    nlohmann::json files = nlohmann::json::array();
    bool emailed = false;
  };
  // Inserts a report; later seeds list first (the backend lists newest first).
  std::string seedReport(const SeedReport& r) {
    const std::string id = "report-" + std::to_string(++seq_);
    nlohmann::json body = {{"destination_label", r.destination}, {"counts", r.counts},
                           {"bytes_uploaded", r.bytesUploaded},  {"total_bytes", r.totalBytes},
                           {"files", r.files}};
    auto orNull = [](const std::string& s) { return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s); };
    char created[40];
    std::snprintf(created, sizeof created, "2026-01-01T00:00:%02d.%06dZ", seq_ / 1000000 % 60, seq_ % 1000000);
    server_->query("INSERT INTO reports(id, user_id, device_id, backup_set_id, backup_set_name, status, completed_at, "
                   "body, email_sent_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   nlohmann::json::array({id, userId_, deviceId_, orNull(r.setId), orNull(r.setName), orNull(r.status),
                                          orNull(r.completedAt), body.dump(),
                                          r.emailed ? nlohmann::json("2026-01-02T00:00:00Z") : nlohmann::json(nullptr),
                                          created}));
    return id;
  }
  void seedEmail(const std::string& email, bool enabled = true) {
    server_->query("INSERT INTO notification_emails(id, user_id, email, notify_on_success, notify_on_failure, "
                   "notify_on_warning, notify_on_ransomware, created_at, enabled) VALUES (?, ?, ?, 1, 1, 1, 1, ?, ?)",
                   nlohmann::json::array({"mail-" + std::to_string(++seq_), userId_, email,
                                          "2026-01-01T00:00:00." + std::to_string(100000 + seq_) + "Z",
                                          enabled ? 1 : 0}));
  }

  // Starts the window and selects "Reports" in the rail; the first load is pumped.
  void openReports() {
    startApp();
    click(QStringLiteral("nav.reports"));
    tabs_ = qobject_cast<ReportsTabsScreen*>(app().mainShell()->currentPage());
    ASSERT_NE(tabs_, nullptr);
    pump();
  }
  ReportsScreen* reportsTab() const { return qobject_cast<ReportsScreen*>(tabs_->currentTabPage()); }
  UsageReportsScreen* usageTab() const { return qobject_cast<UsageReportsScreen*>(tabs_->currentTabPage()); }
  void selectTab(int index) {
    QTabBar* bar = tabs_->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
    pump();
  }
  ReportList* list() const { return reportsTab()->list(); }
  std::vector<QString> rowNames() const {
    std::vector<QString> names;
    for (int i = 0; i < list()->count(); ++i) names.push_back(list()->textsAt(i).name);
    return names;
  }
  int rowOf(const QString& name) const {
    for (int i = 0; i < list()->count(); ++i) {
      if (list()->textsAt(i).name == name) return i;
    }
    ADD_FAILURE() << "no row " << name.toStdString();
    return 0;
  }
  // A click on the row, away from its buttons.
  void clickRow(int row) {
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, list()->rowRect(row).topLeft() + QPoint(40, 12));
    pump();
  }
  void clickSend(int row) {
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, list()->sendRect(row).center());
    pump();
  }
  // "More actions" on the row, then the entry of its menu.
  void chooseMore(int row, const QString& entry) {
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, list()->moreRect(row).center());
    pump();
    QMenu* menu = list()->moreMenu();
    ASSERT_TRUE(menu->isVisible());
    for (QAction* action : menu->actions()) {
      if (action->text() == entry) {
        menu->hide();
        action->trigger();
        pump();
        return;
      }
    }
    ADD_FAILURE() << "no entry " << entry.toStdString();
  }
  QString label(const QString& name) const {
    auto* l = find<QLabel>(name);
    return l ? l->text() : QStringLiteral("<missing %1>").arg(name);
  }
  // Opens the date-range picker and answers it with these days.
  void pickRange(const QDate& start, const QDate& end) {
    click(QStringLiteral("reports.range"));
    QDialog* dialog = presenter_.current();
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QCalendarWidget*>(QStringLiteral("dateRangePicker.end"))->setSelectedDate(end);
    dialog->findChild<QCalendarWidget*>(QStringLiteral("dateRangePicker.start"))->setSelectedDate(start);
    ASSERT_TRUE(presenter_.press(QStringLiteral("OK")));
    pump();
  }
  void shot(const QString& name) { shoot(&app().window(), QStringLiteral("reports/") + name); }

  ReportsTabsScreen* tabs_ = nullptr;
  int seq_ = 0;
};

}  // namespace corvane::ui::testing
