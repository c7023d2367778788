#pragma once
// One call of the account client for the Reports page, run on the bridge's
// blocking lane (never on the GUI thread) over the client current when the
// call starts; `then` hears the error (null on success) and the answer on
// the GUI thread, only while `context` lives. A page passes itself so a
// result after it closed is dropped; a send flow passes the bridge so its
// outcome is still shown after the page is gone. GUI thread.
#include <QtCore/QObject>

#include <exception>
#include <functional>

#include "api/backup_api_client.h"
#include "ui/bridge/app_state_bridge.h"

namespace corvane::ui {

void callBackend(AppStateBridge& bridge, QObject* context, std::function<Json(BackupApiClient&)> call,
                 std::function<void(std::exception_ptr, Json)> then);
// The text of a failure as the pages show it ("ApiException(503): ...").
QString failureText(std::exception_ptr error);

}  // namespace corvane::ui
