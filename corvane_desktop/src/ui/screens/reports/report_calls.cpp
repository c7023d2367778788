/*
 * Carries the answer of a backend call from the blocking lane to the GUI callback through a shared
 * Json, as the bridge's own callback passes only an error.
 */
#include "ui/screens/reports/report_calls.h"

#include <memory>

#include "common/errors.h"
#include "services/app_state/app_state_log.h"

namespace corvane::ui {

void callBackend(AppStateBridge& bridge, QObject* context, std::function<Json(BackupApiClient&)> call,
                 std::function<void(std::exception_ptr, Json)> then) {
  // The client is held for the call: signing out meanwhile does not free it.
  std::shared_ptr<BackupApiClient> api = bridge.state().api();
  // Stays default-constructed when the call throws, so `then` must look at the error before the
  // answer.
  auto answer = std::make_shared<Json>();
  bridge.call(
      [api, call = std::move(call), answer] {
        // Thrown inside the work, so a missing client reaches `then` as an error.
        if (!api) throw StateError("the account backend is not configured");
        *answer = call(*api);
      },
      context, [answer, then = std::move(then)](std::exception_ptr error) { then(error, std::move(*answer)); });
}

QString failureText(std::exception_ptr error) { return QString::fromStdString(errorTextOf(error)); }

}  // namespace corvane::ui
