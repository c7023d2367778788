#pragma once
// The Settings page's key-state row and background-task section.
//
// BackupEncryptionRow: "Backup Encryption" with the pass phrase's state
// (checking, not configured, unlocked, locked). It asks the key service on
// a worker when made and again each time the Backup Encryption page it
// opens is closed; whether the data key is held is read at each render.
//
// ServiceSection: the "Windows Service" card. It probes the background
// task at once and every 5 s while the page is open (the last probe to
// finish wins), and runs install, start, stop and uninstall through the
// elevated requests on a worker, one at a time: while one runs every button,
// the refresh button included, is disabled; its result shows in the message
// bar for 5 s, then the status is probed again. GUI thread.
#include <QtWidgets/QFrame>

#include <optional>

#include "services/runtime/event_loop.h"
#include "services/service_control/service_status.h"
#include "ui/screens/settings/settings_rows.h"
#include "ui/widgets/page_context.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace corvane::ui {

class ProgressRing;

enum class KeyRowState { checking, notConfigured, unlocked, locked };

class BackupEncryptionRow : public QFrame {
  Q_OBJECT
 public:
  explicit BackupEncryptionRow(PageContext& context, QWidget* parent = nullptr);
  KeyRowState state() const { return state_; }
  // Reads whether the key is held and redraws.
  void render();
  // Asks the key service whether a pass phrase is set (on a worker).
  void check();

 signals:
  void stateChanged();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void open();
  PageContext& context_;
  bool checking_ = true;
  bool configured_ = false;
  KeyRowState state_ = KeyRowState::checking;
  QFrame* square_;
  QLabel* icon_;
  QLabel* status_;
};

class ServiceSection : public SettingsSection {
  Q_OBJECT
 public:
  explicit ServiceSection(PageContext& context, QWidget* parent = nullptr);
  const std::optional<ServiceStatus>& status() const { return status_; }
  bool busy() const { return busy_; }
  void refresh();

 private:
  enum class Action { install, start, stop, uninstall };
  void run(Action action);
  void render();
  PageContext& context_;
  std::optional<ServiceStatus> status_;
  bool busy_ = false;
  runtime::TimerHandle poll_;
  QLabel* dot_;
  QLabel* label_;
  QToolButton* refresh_;
  QLabel* text_;
  QPushButton* install_;
  ProgressRing* installRing_;
  QPushButton* start_;
  QPushButton* stop_;
  QPushButton* uninstall_;
  QLabel* message_;
};

}  // namespace corvane::ui
