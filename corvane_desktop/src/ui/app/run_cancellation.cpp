#include "ui/app/run_cancellation.h"

#include <memory>

#include "ui/bridge/app_state_bridge.h"

namespace corvane::ui {

void cancelRunsThen(AppStateBridge& bridge, QObject* context, std::chrono::milliseconds timeout,
                    std::function<void(bool)> done) {
  AppState& state = bridge.state();
  for (const auto& job : state.activeJobs()) state.cancelBackup(job.backupSetId());
  const std::int64_t step = 100;
  auto waited = std::make_shared<std::int64_t>(0);
  auto poll = std::make_shared<runtime::TimerHandle>();
  auto finish = std::make_shared<std::function<void(bool)>>(std::move(done));
  *poll = bridge.runEvery(std::chrono::milliseconds(step), context, [&state, waited, poll, finish, timeout, step] {
    *waited += step;
    const bool ended = state.activeJobs().empty();
    if (!ended && *waited < timeout.count()) return;
    poll->cancel();
    if (*finish) {
      auto f = std::move(*finish);
      *finish = nullptr;
      f(ended);
    }
  });
}

}  // namespace corvane::ui
