#pragma once
// The window's memory under page churn, for corvane_window_bench: every page
// of the rail opened, and every tab of a page with tabs selected, a number
// of rounds over (20 unless told), each page painted and then left until
// its loop work (cards built a batch per turn, loads answered) is done;
// then the resident memory of the process beside the idle window's
// (target: within 2x), and the resident memory at the churn's start (in the
// whole benchmark, what earlier cases left). Run with the state the pages
// case leaves (1,000 more sets, 10,000 job rows) and the bench host's 300
// VMs loaded into the state.
// A round that passes 4 GiB resident stops the case, so a runaway shows as
// a figure instead of a machine out of memory. Not a test: it prints
// figures.
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEvent>
#include <QtWidgets/QTabBar>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "services/app_state/app_state.h"
#include "ui/app/main_shell.h"
#include "ui/app/nav_items.h"
#include "window_watch.h"

namespace bench_churn {

using namespace corvane;
using namespace corvane::ui;

// Counts the queued calls the loop delivers (posted tasks, answers of
// workers): while they keep coming, a page is still filling in.
struct QueuedCalls : QObject {
  long calls = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::MetaCall) ++calls;
    return false;
  }
};

// Runs the loop until it delivered no queued call for 30 ms (at most 30 s).
inline void settle(QueuedCalls& queued) {
  QElapsedTimer total;
  total.start();
  QElapsedTimer quiet;
  quiet.start();
  while (quiet.elapsed() < 30 && total.elapsed() < 30000) {
    const long before = queued.calls;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (queued.calls != before) quiet.restart();
  }
}

// `waitForPaint(widget)` returns once the widget (or a child) painted;
// `idleKb` is the idle main window's resident memory.
inline void run(MainShell& shell, AppState& state, long idleKb, int rounds,
                const std::function<void(QWidget*)>& waitForPaint) {
  bool loaded = false;
  state.refreshHypervVMs([&] { loaded = true; });
  while (!loaded) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  QueuedCalls queued;
  qApp->installEventFilter(&queued);
  // What the cases before this one left resident (resident memory does not
  // shrink when the heap frees), beside what the churn adds.
  const long startKb = bench::rssKb();
  const int items = static_cast<int>(buildNavItems().size());
  const long limitKb = 4L << 20;
  std::vector<long> afterRound;
  QElapsedTimer total;
  total.start();
  bool stopped = false;
  // A selection made from the rail runs inside a click's event, and the
  // page it replaces goes when that turn of the loop ends; here the
  // selections come from outside any event, so the replaced page's deferred
  // deletion is delivered explicitly, as the loop would.
  const auto open = [&](int index) {
    shell.select(index);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    waitForPaint(shell.currentPage());
    settle(queued);
  };
  for (int round = 0; round < rounds && !stopped; ++round) {
    for (int item = 0; item < items && !stopped; ++item) {
      open(item);
      if (auto* bar = shell.currentPage()->findChild<QTabBar*>()) {
        for (int tab = 1; tab <= bar->count(); ++tab) {
          bar->setCurrentIndex(tab % bar->count());  // what a click on the tab does
          QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
          waitForPaint(shell.currentPage());
          settle(queued);
        }
      }
      stopped = bench::rssKb() > limitKb;
    }
    afterRound.push_back(bench::rssKb());
  }
  open(0);
  qApp->removeEventFilter(&queued);
  const long endKb = bench::rssKb();
  if (stopped) {
    std::printf("page churn stopped in round %zu of %d: %ld MB resident passed %ld MB\n", afterRound.size(), rounds,
                endKb / 1024, limitKb / 1024);
  }
  const long firstKb = afterRound.empty() ? endKb : afterRound.front();
  std::printf("every page and tab opened %zu times (%zu sets, %zu recent jobs, %zu VMs) in %.1f s: %ld MB resident "
              "(%ld MB at the start, %ld MB after the first round), the idle window %ld MB: %.2fx (target 2x)\n",
              afterRound.size(), state.backupSets().size(), state.recentJobs().size(), state.hypervVMs().size(),
              static_cast<double>(total.elapsed()) / 1000.0, endKb / 1024, startKb / 1024, firstKb / 1024,
              idleKb / 1024, idleKb > 0 ? static_cast<double>(endKb) / static_cast<double>(idleKb) : 0.0);
}

}  // namespace bench_churn
