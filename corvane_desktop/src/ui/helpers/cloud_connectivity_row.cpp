/*
 * Wires a connectivity row to the window's state. A press starts the state's own test, whose
 * callback tells the row only that it ended or failed; the result shown is read from the state,
 * once here and again on each change signal.
 */
#include "ui/helpers/cloud_connectivity_row.h"

#include "ui/bridge/app_state_bridge.h"
#include "ui/widgets/connectivity_status_row.h"

namespace corvane::ui {

ConnectivityStatusRow* makeCloudConnectivityRow(AppStateBridge& bridge, QWidget* parent) {
  AppStateBridge* b = &bridge;
  auto* row = new ConnectivityStatusRow(
      bridge,
      [b](std::function<void(std::exception_ptr)> done) {
        b->state().runConnectivityTest(
            [done](std::exception_ptr error, const std::optional<ConnectivityResult>&) { done(error); });
      },
      parent);
  row->setResult(bridge.state().lastConnectivityResult());
  // The row is the context object, so Qt drops this connection when the row is destroyed.
  QObject::connect(&bridge, &AppStateBridge::changed, row,
                   [b, row] { row->setResult(b->state().lastConnectivityResult()); });
  return row;
}

}  // namespace corvane::ui
