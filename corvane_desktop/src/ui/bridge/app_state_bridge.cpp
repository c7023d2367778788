/*
 * Carries AppState's change calls and the executor's results over to Qt code on the loop. Changes
 * gather in pendingAreas_ until one posted step emits them; work runs on the executor and its
 * answer is posted back. Each step checks on arrival whether its receiver still exists: alive_
 * stands for the bridge, a QPointer for the page. Timers look at the page alone.
 */
#include "ui/bridge/app_state_bridge.h"

#include <QtCore/QDebug>

namespace corvane::ui {

AppStateBridge::AppStateBridge(runtime::EventLoop& loop, runtime::Executor& executor,
                               std::unique_ptr<AppState> state, QObject* parent)
    : QObject(parent), loop_(loop), executor_(executor), state_(std::move(state)) {
  listenerId_ = state_->addListener(AppState::AreaListener([this](StateAreas areas) { onStateChanged(areas); }));
}

AppStateBridge::~AppStateBridge() {
  *alive_ = false;
  // The state is null after release(), and there is nothing to dispose.
  if (!state_) return;
  // The listener captures this, so it goes before dispose(), whose own changes could otherwise
  // call into a bridge being destroyed.
  state_->removeListener(listenerId_);
  try {
    state_->dispose();
  } catch (const std::exception& e) {
    // A run still holds the state: leave it, rather than free what a worker uses.
    qWarning().noquote() << "AppStateBridge: state left undestroyed:" << e.what();
    (void)state_.release();
    return;
  }
  state_.reset();
}

// The state outlives the bridge here, so its listener must go. A second call returns null.
AppState* AppStateBridge::release() {
  *alive_ = false;
  if (state_) state_->removeListener(listenerId_);
  return state_.release();
}

void AppStateBridge::onStateChanged(StateAreas areas) {
  // If settings and then sets change in one turn, the first call posts the step and the second
  // only adds its area; one changed() names both.
  pendingAreas_ |= areas;
  if (emitPending_) return;
  emitPending_ = true;
  std::weak_ptr<bool> alive = alive_;
  loop_.post([this, alive] {
    // The flag has expired once the bridge is destroyed, and reads false after release() while the
    // bridge still exists.
    if (alive.expired() || !*alive.lock()) return;
    // Both fields are reset before the emit, so a change made by a slot posts a new step instead
    // of being lost.
    emitPending_ = false;
    const StateAreas areas = pendingAreas_;
    pendingAreas_ = StateAreas();
    emit changed(areas);
  });
}

void AppStateBridge::call(std::function<void()> work, QObject* context,
                          std::function<void(std::exception_ptr)> then) {
  QPointer<QObject> guard(context);
  std::weak_ptr<bool> alive = alive_;
  // The worker gets the loop itself, not this, because the work may outlast the bridge; the loop
  // must outlast both.
  runtime::EventLoop& loop = loop_;
  executor_.runBlocking([work = std::move(work), then = std::move(then), guard, alive, &loop]() mutable {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    loop.post([then = std::move(then), guard, alive, error] {
      // The page is checked here, on the loop's thread, and not on the worker, where it could
      // vanish right after the check.
      if (alive.expired() || !*alive.lock() || guard.isNull() || !then) return;
      then(error);
    });
  });
}

runtime::TimerHandle AppStateBridge::runAfter(std::chrono::milliseconds delay, QObject* context,
                                              std::function<void()> task) {
  QPointer<QObject> guard(context);
  return loop_.runAfter(delay, [guard, task = std::move(task)] {
    if (!guard.isNull()) task();
  });
}

runtime::TimerHandle AppStateBridge::runEvery(std::chrono::milliseconds period, QObject* context,
                                              std::function<void()> task) {
  // The timer stops itself at its first tick after `context` is gone.
  QPointer<QObject> guard(context);
  // The task needs the handle that runEvery() returns only after the task is built, so both share
  // a slot filled afterwards.
  auto handle = std::make_shared<runtime::TimerHandle>();
  *handle = loop_.runEvery(period, [guard, handle, task = std::move(task)] {
    if (guard.isNull()) {
      handle->cancel();
      return;
    }
    task();
  });
  return *handle;
}

void AppStateBridge::logError(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    qWarning().noquote() << "AppStateBridge:" << e.what();
  } catch (...) {
    qWarning().noquote() << "AppStateBridge: unknown error";
  }
}

}  // namespace corvane::ui
