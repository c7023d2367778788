// Shared by the window benchmarks: the resident memory of this process and an
// event filter that counts the paints a widget (or any widget inside it)
// gets and the timer events of the GUI thread. Linux (/proc).
#pragma once

#include <QtCore/QEvent>
#include <QtCore/QObject>
#include <QtWidgets/QWidget>

#include <cstdlib>
#include <fstream>
#include <string>

namespace corvane::bench {

// VmRSS of this process in KiB; 0 when it cannot be read.
inline long rssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Installed on the application: counts the paint events of `target` and its
// widgets, and every timer event.
struct PaintWatch : QObject {
  QWidget* target = nullptr;
  int paints = 0;
  long timers = 0;
  bool eventFilter(QObject* o, QEvent* e) override {
    // A page whose children cover it wholly gets no paint of its own: a
    // paint of any of its widgets counts.
    if (e->type() == QEvent::Paint && target && o->isWidgetType() &&
        (o == target || target->isAncestorOf(static_cast<QWidget*>(o))))
      ++paints;
    if (e->type() == QEvent::Timer) ++timers;
    return false;
  }
};

}  // namespace corvane::bench
