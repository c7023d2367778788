/*
 * Runs tasks as queued calls and timers as QTimers on the thread of anchor_, a bare QObject that
 * serves as their target and parent. Every task goes through runGuarded, which logs what it
 * throws. A timer and its TimerHandle share only the cancelled flag.
 */
#include "ui/bridge/qt_event_loop.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaObject>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <atomic>
#include <memory>

namespace corvane::ui {

namespace {

// A task that raises must not unwind through Qt's event loop.
void runGuarded(const runtime::Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    qWarning().noquote() << "QtEventLoop: a task raised:" << e.what();
  } catch (...) {
    qWarning().noquote() << "QtEventLoop: a task raised an unknown error";
  }
}

}  // namespace

QtEventLoop::QtEventLoop() : anchor_(new QObject) {}

QtEventLoop::~QtEventLoop() { delete anchor_; }

void QtEventLoop::post(runtime::Task task) {
  // Queued even on the GUI thread, so a task never runs inside post(); AppStateBridge needs this
  // to merge changes.
  QMetaObject::invokeMethod(anchor_, [task = std::move(task)] { runGuarded(task); }, Qt::QueuedConnection);
}

runtime::TimerHandle QtEventLoop::runAfter(std::chrono::milliseconds delay, runtime::Task task) {
  return startTimer(delay, false, std::move(task));
}

runtime::TimerHandle QtEventLoop::runEvery(std::chrono::milliseconds period, runtime::Task task) {
  return startTimer(period, true, std::move(task));
}

runtime::TimerHandle QtEventLoop::startTimer(std::chrono::milliseconds interval, bool repeat, runtime::Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  QObject* anchor = anchor_;
  auto start = [anchor, cancelled, interval, repeat, task = std::move(task)]() mutable {
    // A start queued from another thread may be cancelled while it waits; then no QTimer is made.
    if (cancelled->load()) return;
    auto* timer = new QTimer(anchor);
    timer->setSingleShot(!repeat);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, cancelled, repeat, task] {
      if (cancelled->load()) {
        timer->deleteLater();
        return;
      }
      if (!repeat) {
        cancelled->store(true);  // a one-shot's handle reads as spent once it fired
        // The running lambda belongs to the timer's connection, so the timer must survive until
        // the slot returns.
        timer->deleteLater();
      }
      runGuarded(task);
    });
    // The interval must fit an int: at most 2,147,483,647 ms, about 24.8 days.
    timer->start(static_cast<int>(interval.count()));
  };
  // A QTimer must be created and started on its parent's thread. From elsewhere the start is
  // queued, and the delay counts from when it runs.
  if (QThread::currentThread() == anchor_->thread()) {
    start();
  } else {
    QMetaObject::invokeMethod(anchor_, std::move(start), Qt::QueuedConnection);
  }
  return runtime::TimerHandle(cancelled);
}

}  // namespace corvane::ui
