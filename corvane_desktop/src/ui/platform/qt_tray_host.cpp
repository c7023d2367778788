/*
 * Drives a notification-area icon through Qt, with icon_ as the state its methods share. While
 * icon_ is null the setters and showMessage() do nothing, so an icon, tooltip or menu given before
 * create() is dropped, not kept for later; the activation callback is stored apart and may be set
 * at any time. A menu arrives as a model and is turned into a new QMenu by a recursive fill.
 */
#include "ui/platform/qt_tray_host.h"

#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

#include <stdexcept>

namespace corvane::ui {

namespace {

void fill(QMenu* menu, const std::vector<TrayMenuItem>& items) {
  for (const auto& item : items) {
    if (item.separator) {
      menu->addSeparator();
    } else if (!item.children.empty()) {
      // An item with children only opens them: an action set on it is not connected.
      QMenu* sub = menu->addMenu(menuText(item.text));
      sub->setObjectName(QStringLiteral("tray.menu/") + item.text);
      sub->setTitle(menuText(item.text));
      sub->setAccessibleName(item.text);
      sub->setEnabled(item.enabled);
      fill(sub, item.children);
    } else {
      QAction* action = menu->addAction(menuText(item.text));
      action->setEnabled(item.enabled);
      // The lambda holds its own copy of the action, so the model may be freed once the menu is
      // filled.
      if (item.action) QObject::connect(action, &QAction::triggered, menu, [run = item.action] { run(); });
    }
  }
}

}  // namespace

void fillTrayMenu(QMenu* menu, const std::vector<TrayMenuItem>& items) {
  menu->setObjectName(QStringLiteral("tray.menu"));
  menu->setAccessibleName(QStringLiteral("Corvane"));
  fill(menu, items);
}

QString menuText(const QString& text) {
  QString out = text;
  // "R&D" becomes "R&&D", which Qt draws as "R&D".
  out.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return out;
}

QtTrayHost::QtTrayHost() = default;

QtTrayHost::~QtTrayHost() { destroy(); }

bool QtTrayHost::create(const QIcon& icon, const QString& tooltip) {
  // A second create() keeps the existing icon and ignores the new image and tooltip.
  if (icon_) return true;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  icon_ = new QSystemTrayIcon(icon, this);
  icon_->setToolTip(tooltip);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) && onActivated_) onActivated_();
  });
  icon_->show();
  return true;
}

void QtTrayHost::setIcon(const QIcon& icon) {
  if (!icon_) return;
  // An unreadable file gives an icon with no image: say so instead of showing a blank.
  if (icon.pixmap(16, 16).isNull()) throw std::runtime_error("the image cannot be read");
  icon_->setIcon(icon);
}

void QtTrayHost::setToolTip(const QString& tooltip) {
  if (icon_) icon_->setToolTip(tooltip);
}

void QtTrayHost::setMenu(const std::vector<TrayMenuItem>& menu) {
  if (!icon_) return;
  auto fresh = std::make_unique<QMenu>();
  fillTrayMenu(fresh.get(), menu);
  // setContextMenu() takes no ownership, so menu_ keeps the menu alive; the icon gets the new one
  // before the old one goes.
  icon_->setContextMenu(fresh.get());
  // A menu action may lead here: the old menu goes once its signal returned.
  if (menu_) menu_.release()->deleteLater();
  menu_ = std::move(fresh);
}

void QtTrayHost::showMessage(const QString& title, const QString& text) {
  if (icon_) icon_->showMessage(title, text);
}

void QtTrayHost::destroy() {
  if (!icon_) return;
  icon_->hide();
  icon_->deleteLater();
  // Cleared at once, though the deletion is deferred, so exists() turns false and create() can
  // make a new icon.
  icon_ = nullptr;
  if (menu_) menu_.release()->deleteLater();
}

}  // namespace corvane::ui
