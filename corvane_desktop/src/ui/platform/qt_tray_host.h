#pragma once
// QtTrayHost: TrayHost over QSystemTrayIcon, created only when the desktop
// reports a notification area (QSystemTrayIcon::isSystemTrayAvailable).
// Menu titles are shown as given: "&" is doubled so a set name never
// becomes a keyboard accelerator. GUI thread.
#include <QtCore/QObject>

#include <memory>

#include "ui/platform/tray_host.h"

class QMenu;
class QSystemTrayIcon;

namespace corvane::ui {

class QtTrayHost : public QObject, public TrayHost {
  Q_OBJECT
 public:
  QtTrayHost();
  ~QtTrayHost() override;
  bool create(const QIcon& icon, const QString& tooltip) override;
  bool exists() const override { return icon_ != nullptr; }
  void setIcon(const QIcon& icon) override;
  void setToolTip(const QString& tooltip) override;
  void setMenu(const std::vector<TrayMenuItem>& menu) override;
  void showMessage(const QString& title, const QString& text) override;
  void setOnActivated(std::function<void()> onActivated) override { onActivated_ = std::move(onActivated); }
  void destroy() override;

 private:
  QSystemTrayIcon* icon_ = nullptr;
  std::unique_ptr<QMenu> menu_;
  std::function<void()> onActivated_;
};

// "&" doubled, so the text shows as written in a menu.
QString menuText(const QString& text);

// Fills `menu` with the model: submenus, separators, disabled items, each
// action connected. Object names "tray.menu" for the top and "tray.menu/<title>"
// for each submenu, so tests and assistive tools find them.
void fillTrayMenu(QMenu* menu, const std::vector<TrayMenuItem>& items);

}  // namespace corvane::ui
