#pragma once
// Figures of the Backup page's tab host and its AI Assets tab, for
// corvane_window_bench:
//  - a selection of each of the three tabs in turn, the tab's page built anew,
//    to its first paint (median and worst of 30; target 100 ms);
//  - the AI Assets tab with a scan result of ten candidates in hand: a
//    repaint of the whole tab, and a rescan's result applied (sections
//    rebuilt) to painted (median and worst of 20 each; target 50 ms).
// Not a test: it prints figures.
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEvent>
#include <QtWidgets/QTabBar>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "ui/app/main_shell.h"
#include "ui/app/nav_items.h"
#include "ui/screens/ai_assets/ai_assets_screen.h"
#include "ui/screens/backup/backup_tabs_screen.h"

namespace bench_backup_tabs {

using namespace corvane;
using namespace corvane::ui;

inline double ms(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

inline std::vector<AiAssetCandidate> tenCandidates() {
  const char* types[] = {"ai_agent_transcript", "ai_agent_transcript", "ai_agent_transcript", "ai_agent_transcript",
                         "ai_agent_transcript", "ai_model",            "ai_model",            "ai_model",
                         "ai_experiment",       "ai_experiment"};
  std::vector<AiAssetCandidate> out;
  for (int i = 0; i < 10; ++i) {
    AiAssetCandidate c;
    c.id = "bench-" + std::to_string(i);
    c.assetType = types[i];
    c.provider = "provider" + std::to_string(i);
    c.name = "Candidate " + std::to_string(i);
    c.sourcePath = "C:\\Users\\ann\\AppData\\Roaming\\Some Tool\\User\\globalStorage\\extension-" + std::to_string(i);
    c.detected = i % 3 != 2;
    c.sizeBytes = c.detected ? (std::int64_t{1} << (20 + i)) : 0;
    c.itemCount = c.detected ? 10 * i + 1 : 0;
    out.push_back(c);
  }
  return out;
}

// `waitForPaint(widget)` returns once the widget (or a child) painted.
inline void run(MainShell& shell, PageContext& pages, const std::function<void(QWidget*)>& waitForPaint) {
  shell.select(navIndexOf(QStringLiteral("backup")));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  auto* tabs = qobject_cast<BackupTabsScreen*>(shell.currentPage());
  waitForPaint(tabs);
  auto* bar = static_cast<QTabBar*>(tabs->tabBar());
  std::vector<double> switches;
  std::vector<double> perTab[3];
  for (int i = 1; i <= 30; ++i) {
    const int index = i % 3;
    QElapsedTimer t;
    t.start();
    bar->setCurrentIndex(index);  // what a click on the tab does
    waitForPaint(tabs->page());
    switches.push_back(ms(t));
    perTab[index].push_back(ms(t));
  }
  std::sort(switches.begin(), switches.end());
  for (auto& v : perTab) std::sort(v.begin(), v.end());
  std::printf("Backup tab switch, page built anew, to first paint: median %.1f ms, worst %.1f ms (target 100); "
              "medians Files %.1f, Server Backup %.1f, AI Assets %.1f ms\n",
              switches[15], switches.back(), perTab[0][5], perTab[1][5], perTab[2][5]);

  // The AI tab on its own with a fixed scan result of ten candidates.
  AiAssetsSeams seams = machineAiAssetsSeams();
  seams.scan = [] { return tenCandidates(); };
  auto* page = new AiAssetsScreen(pages, seams);
  page->resize(900, 700);
  page->show();
  while (page->scanning()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  waitForPaint(page);
  std::vector<double> repaints, rescans;
  for (int i = 0; i < 20; ++i) {
    QElapsedTimer t;
    t.start();
    page->update();
    waitForPaint(page);
    repaints.push_back(ms(t));
    QElapsedTimer r;
    r.start();
    page->scan();
    while (page->scanning()) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    waitForPaint(page);
    rescans.push_back(ms(r));
  }
  std::sort(repaints.begin(), repaints.end());
  std::sort(rescans.begin(), rescans.end());
  std::printf("AI Assets tab with ten candidates: repaint median %.1f ms, worst %.1f ms; a rescan's result applied "
              "to painted median %.1f ms, worst %.1f ms (target 50)\n",
              repaints[10], repaints.back(), rescans[10], rescans.back());
  delete page;
  shell.select(0);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

}  // namespace bench_backup_tabs
