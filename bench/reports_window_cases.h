// Figures of the Reports page for the window benchmark, on widgets shown
// offscreen at the window's size, each step ending with the widget painted
// (grabbed, so the paint really happens offscreen):
//  - 500 reports handed to the list and painted (the rows are built once);
//  - with 500 reports loaded, one keystroke in the search field: the list
//    filtered and repainted (median and worst of 40 keystrokes; target 30 ms);
//  - a report detail whose file log holds 100,000 entries: from the report
//    handed over to painted (target 500 ms), then the log scrolled a page at
//    a time (median and worst frame of 60; target 16 ms);
//  - the usage report with 31 days of activity: shown and painted (median of
//    20; target 100 ms).
// Included by window_bench.cpp; not a test: it prints figures.
#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTableView>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ui/screens/reports/report_detail.h"
#include "ui/screens/reports/reports_screen.h"
#include "ui/screens/reports/usage_content.h"
#include "ui/widgets/page_context.h"

namespace bench_reports {

using corvane::Json;

inline double msSince(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

inline Json reportList(int n) {
  Json list = Json::array();
  const QDateTime now = QDateTime::currentDateTimeUtc();
  for (int i = 0; i < n; ++i) {
    list.push_back({{"id", "r" + std::to_string(i)},
                    {"backup_set_id", "set-" + std::to_string(i % 40)},
                    {"backup_set_name", "Backup set " + std::to_string(i % 40) + " of department " + std::to_string(i % 7)},
                    {"destination_label", i % 3 ? "Corvane Cloud" : "Local PC"},
                    {"status", i % 11 == 0 ? "failed" : i % 5 == 0 ? "warning" : "success"},
                    {"completed_at", now.addSecs(-3600LL * i).toString(Qt::ISODate).toStdString()},
                    {"total_files", 1000 + i},
                    {"files_new", i % 13},
                    {"files_modified", i % 4},
                    {"bytes_uploaded", 1048576LL * i},
                    {"email_sent_at", i % 2 ? Json("2026-01-01T00:00:00Z") : Json()}});
  }
  return list;
}

inline void benchReports(corvane::ui::PageContext& pages) {
  using namespace corvane::ui;
  // The search: 40 keystrokes over 500 loaded reports.
  {
    auto* screen = new ReportsScreen(pages);
    screen->resize(1024, 720);
    screen->show();
    while (screen->loading()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QElapsedTimer applied;
    applied.start();
    screen->applyLoaded(reportList(500), Json::array());
    (void)screen->grab();
    std::printf("500 reports loaded into the list and painted: %.0f ms\n", msSince(applied));
    auto* search = screen->findChild<QLineEdit*>(QStringLiteral("reports.search"));
    const QString typed = QStringLiteral("backup set 1 of department 3");
    std::vector<double> keys;
    for (int i = 0; i < 40; ++i) {
      const int length = i % typed.size() + 1;
      QElapsedTimer t;
      t.start();
      search->setText(typed.left(length));
      (void)screen->grab();
      keys.push_back(msSince(t));
    }
    std::sort(keys.begin(), keys.end());
    std::printf("reports search keystroke with 500 reports, filtered and repainted: median %.1f ms, worst %.1f ms "
                "(target 30)\n",
                keys[20], keys.back());
    delete screen;
  }
  // The detail with 100,000 logged files.
  {
    Json files = Json::array();
    for (int i = 0; i < 100000; ++i) {
      files.push_back({{"path", "C:/Users/bench/Documents/projects/folder-" + std::to_string(i % 97) + "/file-" +
                                    std::to_string(i) + ".dat"},
                       {"size", 4096 + i},
                       {"status", i % 3 ? "unchanged" : "new"}});
    }
    Json report = {{"backup_set_name", "Large set"}, {"status", "success"}, {"completed_at", "2026-01-05T10:00:00Z"},
                   {"file_details", std::move(files)}};
    ReportDetail detail;
    detail.resize(1024, 720);
    detail.show();
    QElapsedTimer open;
    open.start();
    detail.showReport(report);
    (void)detail.grab();
    const double opened = msSince(open);
    QTableView* log = detail.fileLog();
    std::vector<double> frames;
    for (int i = 0; i < 60; ++i) {
      QElapsedTimer t;
      t.start();
      log->verticalScrollBar()->setValue(log->verticalScrollBar()->value() + log->viewport()->height());
      (void)log->viewport()->grab();
      frames.push_back(msSince(t));
    }
    std::sort(frames.begin(), frames.end());
    std::printf("report detail with 100,000 logged files: opened and painted in %.0f ms (target 500); scrolled a "
                "page: median %.1f ms, worst %.1f ms a frame (target 16)\n",
                opened, frames[30], frames.back());
  }
  // The usage report with 31 days.
  {
    Json daily = Json::array();
    for (int i = 0; i < 31; ++i) daily.push_back({{"date", "2026-01-" + std::to_string(10 + i % 20)}, {"count", i % 9}});
    Json list = Json::array();
    for (int i = 0; i < 5; ++i) list.push_back({{"name", "PC-" + std::to_string(i)}, {"backups", 9 - i}, {"bytes", 1e9}});
    Json report = {{"period_start", "2026-01-01"}, {"period_end", "2026-01-31"}, {"total_backups", 120},
                   {"successful_backups", 110},    {"warning_backups", 6},       {"failed_backups", 4},
                   {"daily_activity", daily},      {"top_devices", list},        {"top_backup_sets", list}};
    UsageContent content;
    content.resize(1024, 1100);
    content.show();
    std::vector<double> paints;
    for (int i = 0; i < 20; ++i) {
      QElapsedTimer t;
      t.start();
      content.display(report, i % 2 ? QStringLiteral("monthly") : QStringLiteral("weekly"));
      (void)content.grab();
      paints.push_back(msSince(t));
    }
    std::sort(paints.begin(), paints.end());
    std::printf("usage report with 31 days shown and painted: median %.1f ms, worst %.1f ms (target 100)\n",
                paints[10], paints.back());
  }
}

}  // namespace bench_reports
