#pragma once
// Cancels every backup of this window and calls `done` on the GUI thread
// once none runs any more (true) or `timeout` passed first (false). Waits on
// the state's own quit wait; nothing happens once `context` is gone. GUI thread.
#include <chrono>
#include <functional>

class QObject;

namespace corvane::ui {

class AppStateBridge;

void cancelRunsThen(AppStateBridge& bridge, QObject* context, std::chrono::milliseconds timeout,
                    std::function<void(bool runsEnded)> done);

}  // namespace corvane::ui
