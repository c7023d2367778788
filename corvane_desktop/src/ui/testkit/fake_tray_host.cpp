/*
 * Stands in for the system tray in tests: it records the icon, tooltip and menu it is given, and
 * lets a test act as the user. Clicks and menu choices work only between a successful create() and
 * destroy(), while find() and texts() read the last menu at any time.
 */
#include "ui/testkit/fake_tray_host.h"

#include <stdexcept>

namespace corvane::ui::testing {

bool FakeTrayHost::create(const QIcon& icon, const QString& tip) {
  if (!available) return false;
  exists_ = true;
  iconKey = icon.cacheKey();
  tooltip = tip;
  return true;
}

void FakeTrayHost::setIcon(const QIcon& icon) {
  // The throw comes before any recording, so a failed change leaves the count and the last icon as
  // they were.
  if (failIcons) throw std::runtime_error("cannot read the image");
  ++iconChanges;
  iconKey = icon.cacheKey();
  shownIcons.push_back(icon);
}

void FakeTrayHost::setMenu(const std::vector<TrayMenuItem>& items) {
  menu = items;
  ++menuInstalls;
}

void FakeTrayHost::destroy() {
  if (!exists_) return;
  exists_ = false;
  ++destroyed;
}

void FakeTrayHost::click() {
  if (exists_ && onActivated_) onActivated_();
}

const TrayMenuItem* FakeTrayHost::find(const QString& path) const {
  const std::vector<TrayMenuItem>* level = &menu;
  const TrayMenuItem* found = nullptr;
  // Each part is matched one level deeper: "A/B" finds A at the top, then B among its children.
  // Separators are skipped and the first match wins.
  for (const QString& part : path.split(QLatin1Char('/'))) {
    found = nullptr;
    for (const auto& item : *level) {
      if (!item.separator && item.text == part) {
        found = &item;
        break;
      }
    }
    if (!found) return nullptr;
    level = &found->children;
  }
  return found;
}

bool FakeTrayHost::choose(const QString& path) {
  if (!exists_) return false;
  const TrayMenuItem* item = find(path);
  if (!item || !item->enabled || !item->children.empty() || !item->action) return false;
  auto action = item->action;  // the menu may be rebuilt by the action
  action();
  return true;
}

QStringList FakeTrayHost::texts(const QString& path) const {
  const std::vector<TrayMenuItem>* level = &menu;
  if (!path.isEmpty()) {
    const TrayMenuItem* item = find(path);
    if (!item) return {};
    level = &item->children;
  }
  QStringList out;
  for (const auto& item : *level) {
    if (item.separator) out << QStringLiteral("-");
    else out << (item.enabled ? item.text : QStringLiteral("(disabled) ") + item.text);
  }
  return out;
}

}  // namespace corvane::ui::testing
