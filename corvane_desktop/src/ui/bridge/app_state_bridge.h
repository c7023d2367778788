#pragma once
// AppStateBridge: owns the window's one AppState and speaks Qt for it.
//  - changed(areas) is emitted once per turn of the loop however many
//    listener calls came in that turn, with every area they named, so a
//    page re-reads the state once and may skip what did not change.
//  - call(work, context, then): `work` runs on the executor's blocking lane
//    (it may block); `then` runs afterwards on the GUI thread with the
//    work's error (null on success), and only while `context` lives: a page
//    closed meanwhile hears nothing.
//  - runAfter / runEvery: every delay of the window goes through these (on
//    the state's loop, so tests move them with ManualLoop::advance); the task
//    runs only while `context` lives.
// GUI thread only (the state's loop thread). The bridge disposes the state
// when destroyed; release() hands the state over instead, for a process that
// must end while a run still holds it.
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include "services/app_state/app_state.h"
#include "services/runtime/event_loop.h"
#include "services/runtime/executor.h"

namespace corvane::ui {

class AppStateBridge : public QObject {
  Q_OBJECT
 public:
  AppStateBridge(runtime::EventLoop& loop, runtime::Executor& executor, std::unique_ptr<AppState> state,
                 QObject* parent = nullptr);
  ~AppStateBridge() override;

  AppState& state() { return *state_; }
  const AppState& state() const { return *state_; }
  runtime::EventLoop& loop() { return loop_; }
  runtime::Executor& executor() { return executor_; }

  void call(std::function<void()> work, QObject* context, std::function<void(std::exception_ptr)> then);
  // The value form: `then` hears the work's result, or nothing when it raised
  // (the error is logged as "AppStateBridge: ...").
  template <class R>
  void callFor(std::function<R()> work, QObject* context, std::function<void(R)> then) {
    auto result = std::make_shared<std::optional<R>>();
    call([work = std::move(work), result] { *result = work(); }, context,
         [result, then = std::move(then)](std::exception_ptr error) {
           if (error) {
             logError(error);
             return;
           }
           if (*result) then(std::move(**result));
         });
  }

  runtime::TimerHandle runAfter(std::chrono::milliseconds delay, QObject* context, std::function<void()> task);
  runtime::TimerHandle runEvery(std::chrono::milliseconds period, QObject* context, std::function<void()> task);

  // Disposes nothing and gives up the state (it is then never destroyed).
  AppState* release();

  static void logError(std::exception_ptr error);

 signals:
  void changed(corvane::StateAreas areas);

 private:
  void onStateChanged(StateAreas areas);

  runtime::EventLoop& loop_;
  runtime::Executor& executor_;
  std::unique_ptr<AppState> state_;
  int listenerId_ = -1;
  bool emitPending_ = false;
  StateAreas pendingAreas_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvane::ui
