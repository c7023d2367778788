#pragma once
// Figures of the Backup page's Files tab, for corvane_window_bench:
//  - with 500 backup sets, the tab from its selection to painted (median and
//    worst of 10);
//  - ten running jobs' cards brought up to date by one progress tick
//    (median and worst of 200), and how many widgets the ticks created
//    (none is the target);
//  - the editor opened on a set of 50 include paths to painted, while the
//    folders are counted on workers (median and worst of 10);
//  - with 1,000 sets (scrollToLastSet): the thumb dragged to the bottom
//    until the last set's card is painted in view, Page Down from the top
//    to the last set, and resident memory after scrolling to the end and
//    back against the idle main window's (target: within 2x).
// The sets are removed again afterwards. Not a test: it prints figures.
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEvent>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "services/app_state/app_state.h"
#include "ui/app/main_shell.h"
#include "ui/app/nav_items.h"
#include "ui/screens/backup/backup_card_texts.h"
#include "ui/screens/backup/backup_screen.h"
#include "ui/screens/backup/backup_tabs_screen.h"
#include "ui/screens/backup/backup_set_card.h"
#include "ui/screens/backup/job_progress_card.h"
#include "window_watch.h"

#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

namespace bench_files_tab {

using namespace corvane;
using namespace corvane::ui;

inline double ms(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

// `count` file sets stored and the state's list reloaded; their ids.
inline std::vector<std::string> storeSets(AppState& state, LocalDb& db, int count, const std::string& prefix) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    BackupSetFields f;
    f.id = prefix + std::to_string(i);
    f.name = prefix + std::to_string(10000 + i);
    f.includePaths = {"C:\\Users\\ann\\Documents", "D:\\Projects\\" + std::to_string(i)};
    f.excludePatterns = {"*.tmp", "node_modules"};
    f.scheduleType = i % 2 ? "weekly" : "daily";
    f.scheduleTime = "02:00";
    f.scheduleDayOfWeek = i % 7 + 1;
    f.lastRunStatus = i % 3 ? "completed" : "failed";
    // Run just now: the scheduler finds none of them due while the figures are taken.
    f.lastRun = IsoTime::localNow();
    f.totalSizeBytes = 1024LL * 1024 * (i + 1);
    f.fileCount = i * 10;
    f.destinations = {DestinationConfig(BackupDestination::localPc, "/tmp/bench-dest")};
    db.saveBackupSet(BackupSet(f));
    ids.push_back(f.id);
  }
  state.autoResumeExpiredPauses();  // reloads the list
  QCoreApplication::processEvents();
  return ids;
}

// `waitForPaint(widget)` returns once the widget (or a child) painted.
inline void run(MainShell& shell, AppStateBridge& bridge, LocalDb& db, const std::filesystem::path& scratch,
                const std::function<void(QWidget*)>& waitForPaint) {
  AppState& state = bridge.state();
  const std::vector<std::string> ids = storeSets(state, db, 500, "files-tab-");

  std::vector<double> opens;
  for (int i = 0; i < 10; ++i) {
    shell.select(0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QElapsedTimer t;
    t.start();
    shell.select(navIndexOf(QStringLiteral("backup")));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    waitForPaint(shell.currentPage());
    opens.push_back(ms(t));
  }
  std::sort(opens.begin(), opens.end());
  std::printf("Files tab with 500 sets from selection to painted: median %.1f ms, worst %.1f ms (target 300)\n",
              opens[5], opens.back());

  // Ten running jobs' cards and 200 progress ticks.
  QWidget host;
  auto* column = new QVBoxLayout(&host);
  std::vector<JobProgressCard*> cards;
  std::vector<BackupJob> jobs;
  for (int i = 0; i < 10; ++i) {
    jobs.emplace_back(BackupJobFields{.id = std::to_string(i), .backupSetId = ids[static_cast<std::size_t>(i)],
                                      .backupSetName = "Set " + std::to_string(i), .status = "running",
                                      .startedAt = IsoTime::localNow()});
    cards.push_back(new JobProgressCard(bridge, jobs.back().id()));
    column->addWidget(cards.back());
  }
  host.resize(1000, 1600);
  host.show();
  RunnerProgress p;
  p.phase = "uploading";
  p.totalBytes = 1LL << 33;
  for (std::size_t i = 0; i < cards.size(); ++i) cards[i]->setView(progressJobView(jobs[i], p));
  QCoreApplication::processEvents();
  const auto widgetsBefore = host.findChildren<QWidget*>().size();
  std::vector<double> ticks;
  for (int tick = 1; tick <= 200; ++tick) {
    p.bytesProcessed = tick * 4096LL * 1024;
    p.filesProcessed = tick * 3;
    p.elapsedMs = tick * 250;
    p.speed = 16LL * 1024 * 1024 + tick;
    p.etaMs = (200 - tick) * 250;
    p.currentFile = "C:\\Users\\ann\\Documents\\file-" + std::to_string(tick) + ".docx";
    QElapsedTimer t;
    t.start();
    for (std::size_t i = 0; i < cards.size(); ++i) cards[i]->setView(progressJobView(jobs[i], p));
    ticks.push_back(ms(t));
    QCoreApplication::processEvents();
  }
  std::sort(ticks.begin(), ticks.end());
  const auto created = static_cast<long>(host.findChildren<QWidget*>().size()) - static_cast<long>(widgetsBefore);
  std::printf("ten job cards on a progress tick: median %.2f ms, worst %.2f ms (target 5), %ld widgets created\n",
              ticks[100], ticks.back(), created);
  host.hide();

  // The editor on a set of 50 folders.
  BackupSetFields wide;
  wide.id = "files-tab-wide";
  wide.name = "Files tab wide";
  for (int i = 0; i < 50; ++i) {
    const auto dir = scratch / "wide" / std::to_string(i);
    std::filesystem::create_directories(dir);
    wide.includePaths.push_back(dir.string());
  }
  db.saveBackupSet(BackupSet(wide));
  state.autoResumeExpiredPauses();
  std::vector<double> edits;
  for (int i = 0; i < 10; ++i) {
    shell.select(0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    shell.select(navIndexOf(QStringLiteral("backup")));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto* tabs = qobject_cast<BackupTabsScreen*>(shell.currentPage());
    waitForPaint(tabs);
    const BackupSet* set = nullptr;
    for (const BackupSet& s : state.backupSets())
      if (s.id() == wide.id) set = &s;
    QElapsedTimer t;
    t.start();
    tabs->files()->editor()->openSet(*set);
    waitForPaint(tabs->files()->editor());
    edits.push_back(ms(t));
  }
  std::sort(edits.begin(), edits.end());
  std::printf("editor on a set of 50 folders to painted, counts on workers: median %.1f ms, worst %.1f ms "
              "(target 100)\n",
              edits[5], edits.back());

  shell.select(0);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (const auto& id : ids) db.deleteBackupSet(id);
  db.deleteBackupSet(wide.id);
  state.autoResumeExpiredPauses();
  QCoreApplication::processEvents();
}

// The Files tab with 1,000 sets: the last set reached by the thumb and by
// Page Down, and the memory that scrolling to the end and back leaves.
inline void scrollToLastSet(MainShell& shell, AppStateBridge& bridge, LocalDb& db, long idleKb,
                            const std::function<void(QWidget*)>& waitForPaint) {
  AppState& state = bridge.state();
  const std::vector<std::string> ids = storeSets(state, db, 1000, "scroll-end-");
  shell.select(navIndexOf(QStringLiteral("backup")));
  auto* tabs = qobject_cast<BackupTabsScreen*>(shell.currentPage());
  BackupScreen* page = tabs->files();
  waitForPaint(tabs);
  QScrollArea* area = page->findChild<QScrollArea*>(QStringLiteral("backup.scroll"));
  QScrollBar* bar = area->verticalScrollBar();
  // Let the window of cards settle.
  const auto settle = [] {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  };
  settle();
  const long beforeKb = bench::rssKb();
  // The list's last set (by name, among every set of the database).
  const std::string lastId = state.backupSets().back().id();
  const auto lastInView = [&] {
    BackupSetCard* card = page->setCard(lastId);
    if (!card || !card->isVisible()) return false;
    const QRect r(card->mapTo(area->viewport(), QPoint(0, 0)), card->size());
    return r.intersects(area->viewport()->rect());
  };

  // The thumb to the bottom, as a hand drags it, until the last card shows.
  QElapsedTimer t;
  t.start();
  int drags = 0;
  while (!lastInView() && drags < 20) {
    bar->setSliderPosition(bar->maximum());
    ++drags;
    settle();
  }
  QCoreApplication::processEvents();
  // One drag: the cards' heights measured at the end move no card already
  // placed, so the thumb's place at the bottom stays the list's end.
  std::printf("Files tab with 1,000 sets, scroll to the last set (thumb to the bottom) to painted: %.1f ms, %d drag%s "
              "(target 1), last set %s\n",
              ms(t), drags, drags == 1 ? "" : "s", lastInView() ? "in view" : "NOT reached");

  // Page Down from the top to the end.
  bar->setValue(0);
  settle();
  t.restart();
  int presses = 0;
  while (!lastInView() && presses < 3000) {
    bar->triggerAction(QScrollBar::SliderPageStepAdd);
    ++presses;
    QCoreApplication::processEvents();
  }
  settle();
  std::printf("Files tab with 1,000 sets, Page Down from the top to the last set: %.1f ms, %d presses, last set %s\n",
              ms(t), presses, lastInView() ? "in view" : "NOT reached");

  // Back to the top, a screen at a time, and the memory it left.
  while (bar->value() > 0) {
    bar->triggerAction(QScrollBar::SliderPageStepSub);
    QCoreApplication::processEvents();
  }
  settle();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  const long afterKb = bench::rssKb();
  std::printf("Files tab with 1,000 sets, resident after scrolling to the end and back: %ld MB (%ld MB before the "
              "scroll, idle main window %ld MB; target within 2x of idle: %s), %zu cards exist\n",
              afterKb / 1024, beforeKb / 1024, idleKb / 1024,
              idleKb > 0 && afterKb <= 2 * idleKb ? "met" : "NOT met", page->shownSetCards().size());

  shell.select(0);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (const auto& id : ids) db.deleteBackupSet(id);
  state.autoResumeExpiredPauses();
  QCoreApplication::processEvents();
}

}  // namespace bench_files_tab
