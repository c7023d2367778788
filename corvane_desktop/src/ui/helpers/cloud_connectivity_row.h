#pragma once
// The connectivity row of the built-in cloud destination over the window's
// state: it shows AppState::lastConnectivityResult (updated in place on each
// changed()) and its refresh runs AppState::runConnectivityTest in its
// executor form, so the network test never holds the GUI thread; the row is
// busy until the state answers. A second test while one runs (from another
// row) is refused by the state and only logged by the row. GUI thread.
class QWidget;

namespace corvane::ui {

class AppStateBridge;
class ConnectivityStatusRow;

ConnectivityStatusRow* makeCloudConnectivityRow(AppStateBridge& bridge, QWidget* parent = nullptr);

}  // namespace corvane::ui
