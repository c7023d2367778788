#pragma once
// TrayHost: the notification-area icon as the shell drives it: the icon
// image, the tooltip, a context menu given as a model (items, separators,
// submenus, disabled items, each item's action), a balloon message and the
// activation (click or double-click) callback; destroy() removes the icon.
// exists() answers whether an icon is shown now. QtTrayHost creates one only
// where the desktop has a notification area. GUI thread.
#include <QtCore/QString>
#include <QtGui/QIcon>

#include <functional>
#include <vector>

namespace corvane::ui {

struct TrayMenuItem {
  QString text;          // empty with no children and no action: a separator
  bool enabled = true;
  bool separator = false;
  std::function<void()> action;
  std::vector<TrayMenuItem> children;  // non-empty: a submenu titled `text`

  static TrayMenuItem item(QString text, std::function<void()> action, bool enabled = true) {
    return TrayMenuItem{std::move(text), enabled, false, std::move(action), {}};
  }
  static TrayMenuItem submenu(QString text, std::vector<TrayMenuItem> children) {
    return TrayMenuItem{std::move(text), true, false, {}, std::move(children)};
  }
  static TrayMenuItem line() { return TrayMenuItem{{}, true, true, {}, {}}; }
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Shows the icon; false when it cannot exist here (no notification area).
  virtual bool create(const QIcon& icon, const QString& tooltip) = 0;
  virtual bool exists() const = 0;
  // Raises when the image cannot be shown (a frame file that cannot be read).
  virtual void setIcon(const QIcon& icon) = 0;
  virtual void setToolTip(const QString& tooltip) = 0;
  virtual void setMenu(const std::vector<TrayMenuItem>& menu) = 0;
  virtual void showMessage(const QString& title, const QString& text) = 0;
  virtual void setOnActivated(std::function<void()> onActivated) = 0;
  virtual void destroy() = 0;
};

}  // namespace corvane::ui
