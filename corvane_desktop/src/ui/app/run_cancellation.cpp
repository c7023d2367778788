#include "ui/app/run_cancellation.h"

#include <QtCore/QPointer>

#include "ui/bridge/app_state_bridge.h"

namespace corvane::ui {

void cancelRunsThen(AppStateBridge& bridge, QObject* context, std::chrono::milliseconds timeout,
                    std::function<void(bool)> done) {
  // The state cancels its runs through their tokens and calls back once each
  // has written its final row and handed its report on (or the time-out
  // passed): nothing is polled here.
  AppState& state = bridge.state();
  QPointer<QObject> guard(context);
  state.cancelAllAndWhenDone(
      [guard, &state, done = std::move(done)] {
        if (!guard || !done) return;
        done(state.runningCount() == 0);
      },
      timeout);
}

}  // namespace corvane::ui
