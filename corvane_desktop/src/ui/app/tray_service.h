#pragma once
// TrayService: the notification-area icon of the window over a TrayHost:
// the idle icon with the tooltip "Corvane — Idle", an eight-frame animation
// (150 ms a frame, on bridge timers) while a backup or restore runs, and
// the context menu: Open; Backup, and Backup then Logoff / Restart /
// Shutdown / Standby / Hibernate, each with "All Backup Sets" and one item
// per set; Help; "Stop Running Backup"; Exit. The menu is rebuilt at
// initialisation and at every status update, from the set source of the
// first initialisation (handlers are kept until dispose()). GUI thread.
#include <QtCore/QObject>
#include <QtGui/QIcon>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/app_state/app_state_seams.h"
#include "services/runtime/event_loop.h"
#include "ui/platform/tray_host.h"

namespace corvane::ui {

class AppStateBridge;

struct TrayBackupSet {
  std::string id;
  QString name;
  bool enabled = true;
  bool running = false;
};

// The tray's actions. `backup` and `stop` call `done` once the call has
// completed (the run started or was refused; the stop was asked), so "All
// Backup Sets" and "Stop All" make each call after the previous one's.
struct TrayHandlers {
  std::function<std::vector<TrayBackupSet>()> sets;
  std::function<void()> open;
  std::function<void()> exit;
  std::function<void()> help;
  std::function<void(const std::string& setId, PowerAction action, std::function<void()> done)> backup;
  std::function<void(const std::string& setId, std::function<void()> done)> stop;
};

class TrayService : public QObject {
  Q_OBJECT
 public:
  // `iconDir` holds app_icon.ico and tray-animation/icon1..8.ico.
  TrayService(TrayHost& host, AppStateBridge& bridge, QString iconDir);
  ~TrayService() override;

  // Once until dispose(); false (and a later call tries again) when no icon can exist.
  bool initialize(TrayHandlers handlers);
  void updateStatus(bool backupRunning, const std::optional<QString>& statusText, bool restoreRunning);
  // Builds the menu again (the sets it lists changed: a sign-in or sign-out).
  void refreshMenu();
  void dispose();
  bool initialized() const { return initialized_; }
  bool iconExists() const { return host_.exists(); }
  int animationFrames() const { return static_cast<int>(frames_.size()); }

  // The menu as it is built now (tests read it through the host).
  std::vector<TrayMenuItem> buildMenu() const;

 private:
  std::vector<TrayMenuItem> backupSubmenu(const std::vector<TrayBackupSet>& sets, PowerAction action) const;
  std::vector<TrayMenuItem> stopSubmenu(const std::vector<TrayBackupSet>& sets) const;
  void startAnimation();
  void stopAnimation();

  TrayHost& host_;
  AppStateBridge& bridge_;
  QString iconDir_;
  TrayHandlers handlers_;
  bool initialized_ = false;
  QIcon idle_;
  std::vector<QIcon> frames_;
  int frame_ = 0;
  runtime::TimerHandle animation_;
};

}  // namespace corvane::ui
