// Figures of the Dashboard, the job history and the Schedule page for the
// window benchmark, with 10,000 job rows (the state shows the newest 50) and
// 1,000 more backup sets in the database; each step ends with the page
// painted (grabbed, so the paint really happens offscreen):
//  - the Dashboard built and painted (median of 10; target 200 ms);
//  - the job history built and painted (median of 10; target 200 ms);
//  - a change notification: both pages re-read the state (comparing every
//    shown value) and repaint (median and worst of 20; target 20 ms);
//  - the Schedule page built and painted (median of 5; target 300 ms).
// Included by window_bench.cpp; not a test: it prints figures.
#pragma once

#include <QtCore/QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "services/database/local_db.h"
#include "ui/screens/dashboard/dashboard_screen.h"
#include "ui/screens/history/history_screen.h"
#include "ui/screens/schedule/schedule_screen.h"
#include "ui/widgets/page_context.h"

namespace bench_pages {

inline double msOf(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

inline void seedMany(corvane::LocalDb& db) {
  using namespace corvane;
  for (int i = 0; i < 1000; ++i) {
    BackupSetFields f;
    f.id = "many-set-" + std::to_string(i);
    f.name = "Department " + std::to_string(i % 40) + " share " + std::to_string(i);
    f.scheduleType = i % 3 == 0 ? "weekly" : (i % 3 == 1 ? "monthly" : "manual");
    f.scheduleTime = "03:30";
    f.scheduleDayOfWeek = 1 + i % 7;
    f.scheduleDayOfMonth = 1 + i % 28;
    f.includePaths = {"/tmp"};
    f.lastRunStatus = i % 5 == 0 ? std::optional<std::string>("failed") : std::optional<std::string>("completed");
    f.destinations = {DestinationConfig(BackupDestination::localPc, "/tmp/bench-dest")};
    db.saveBackupSet(BackupSet(f));
  }
  const SystemTime start = std::chrono::system_clock::now() - std::chrono::hours(24 * 400);
  for (int i = 0; i < 10000; ++i) {
    BackupJobFields j;
    j.id = "many-job-" + std::to_string(i);
    j.backupSetId = "many-set-" + std::to_string(i % 1000);
    j.backupSetName = "Department share " + std::to_string(i % 1000);
    j.jobType = "incremental";
    // The newest is "running" in another process: the state's poll then re-reads the job list.
    j.status = i == 9999 ? "running" : (i % 9 == 0 ? "failed" : "completed");
    j.startedAt = IsoTime::local(start + std::chrono::minutes(i * 50));
    j.durationSeconds = 61 + i % 4000;
    j.bytesUploaded = 1024LL * (i % 5000);
    j.dedupSavingsPercent = (i % 100) / 1.5;
    db.saveBackupJob(BackupJob(j));
  }
}

// Builds a page, shows it at the window's size and paints it; answers the time.
template <class P>
double openPainted(corvane::ui::PageContext& pages, P** out = nullptr) {
  QElapsedTimer t;
  t.start();
  auto* page = new P(pages);
  page->resize(1024, 720);
  page->show();
  (void)page->grab();
  const double ms = msOf(t);
  if (out) {
    *out = page;
  } else {
    delete page;
  }
  return ms;
}

inline void benchPages(corvane::ui::PageContext& pages, corvane::LocalDb& db) {
  using namespace corvane::ui;
  corvane::AppState& state = pages.bridge.state();
  seedMany(db);
  state.pollExternalJobs();  // the jobs re-read as a poll does
  // Storing one set reloads the whole list.
  for (const corvane::BackupSet& set : state.backupSets()) {
    if (!set.isRemoteMirror()) {
      state.updateBackupSet(set);
      break;
    }
  }
  QCoreApplication::processEvents();
  std::printf("pages: %zu sets and %zu recent jobs in the state\n", state.backupSets().size(),
              state.recentJobs().size());

  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> dash, history, schedule;
  for (int i = 0; i < 10; ++i) dash.push_back(openPainted<DashboardScreen>(pages));
  std::printf("Dashboard with %zu sets and 50 jobs, built and painted: median %.0f ms (target 200)\n",
              state.backupSets().size(), median(dash));
  for (int i = 0; i < 10; ++i) history.push_back(openPainted<HistoryScreen>(pages));
  std::printf("job history with 50 jobs, built and painted: median %.0f ms (target 200)\n", median(history));

  DashboardScreen* d = nullptr;
  HistoryScreen* h = nullptr;
  openPainted<DashboardScreen>(pages, &d);
  openPainted<HistoryScreen>(pages, &h);
  std::vector<double> repaints;
  for (int i = 0; i < 20; ++i) {
    QElapsedTimer t;
    t.start();
    d->sync();
    h->sync();
    (void)d->grab();
    (void)h->grab();
    repaints.push_back(msOf(t));
  }
  std::sort(repaints.begin(), repaints.end());
  std::printf("a change notification: Dashboard and history re-read and repainted: median %.1f ms, worst %.1f ms (target 20)\n",
              repaints[10], repaints.back());
  delete d;
  delete h;

  for (int i = 0; i < 5; ++i) schedule.push_back(openPainted<ScheduleScreen>(pages));
  std::printf("Schedule page with %zu sets, built and painted: median %.0f ms (target 300)\n",
              state.backupSets().size(), median(schedule));
}

}  // namespace bench_pages
