#pragma once
// ConnectivityStatusRow: the outcome of the last connectivity test of the
// built-in cloud destination and a button that runs a new one. One tinted
// rounded box: a 10-px dot (grey never tested, green success, red failure),
// the summary ("Never tested · click to test"; "Last test: SUCCESS · 87 ms ·
// 2026-03-05 14:07:09"; "FAILED · timeout · 14:07:09" with the error detail
// as tooltip), and a refresh button "Test connectivity". The row runs no
// test itself: the host's refresh action does, and the host hands the row
// the new result with setResult(). While a refresh runs the row is busy:
// spinner, "Testing connectivity…", button disabled, a second press does
// nothing; busy ends when the action completes. An action that fails (it
// raises, or completes with an error) never reaches Qt's event loop, which
// would end the process: the row logs "ConnectivityStatusRow: <error>" and
// ends busy; it shows no message of its own. GUI thread.
#include <QtWidgets/QFrame>

#include <exception>
#include <functional>
#include <optional>

#include "models/connectivity_result.h"

class QLabel;
class QToolButton;

namespace corvane::ui {

class AppStateBridge;
class ProgressRing;
class StatusDot;

class ConnectivityStatusRow : public QFrame {
  Q_OBJECT
 public:
  // The action runs the test and calls `done` once (on the GUI thread) when over.
  using RefreshAction = std::function<void(std::function<void(std::exception_ptr)> done)>;

  ConnectivityStatusRow(AppStateBridge& bridge, RefreshAction refresh, QWidget* parent = nullptr);
  void setResult(const std::optional<ConnectivityResult>& result);
  bool busy() const { return busy_; }
  QString summaryText() const;
  void refresh();

  // "<year>-<MM>-<DD> <HH>:<mm>:<ss>" and "<HH>:<mm>:<ss>" in local time.
  static QString formatTimestamp(SystemTime t);
  static QString formatClock(SystemTime t);

 private:
  void render();
  void finish(std::exception_ptr error);

  RefreshAction refresh_;
  std::optional<ConnectivityResult> result_;
  bool busy_ = false;
  StatusDot* dot_;
  ProgressRing* spinner_;
  QLabel* summary_;
  QToolButton* button_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvane::ui
