#pragma once
// QtEventLoop: the runtime's EventLoop on the GUI thread's Qt event loop.
// post(), runAfter() and runEvery() may be called from any thread; every
// task runs on the thread that created the loop (the GUI thread), in the
// order posted. A cancelled timer never fires again once cancelled on the
// GUI thread; its QTimer is deleted at the next tick it would have had.
// Destroying the loop drops the tasks and timers not yet run.
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include "services/runtime/event_loop.h"

namespace corvane::ui {

class QtEventLoop : public runtime::EventLoop {
 public:
  QtEventLoop();
  ~QtEventLoop() override;
  QtEventLoop(const QtEventLoop&) = delete;
  QtEventLoop& operator=(const QtEventLoop&) = delete;

  void post(runtime::Task task) override;
  runtime::TimerHandle runAfter(std::chrono::milliseconds delay, runtime::Task task) override;
  runtime::TimerHandle runEvery(std::chrono::milliseconds period, runtime::Task task) override;

 private:
  runtime::TimerHandle startTimer(std::chrono::milliseconds interval, bool repeat, runtime::Task task);
  QObject* anchor_;  // lives on the GUI thread; parent of every timer
};

}  // namespace corvane::ui
