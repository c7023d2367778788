#pragma once
// The main window's eight navigation items, in rail order: identifier (the
// object name is "nav.<identifier>"), label, icon and the page it builds
// (fresh at each selection). GUI thread for build().
#include <QtCore/QString>

#include <functional>
#include <vector>

#include "ui/widgets/page.h"

namespace corvane::ui {

struct NavItem {
  QString identifier;
  QString label;
  QString icon;
  // Makes the page inside `parent`, where it is shown.
  std::function<Page*(PageContext&, QWidget* parent)> build;
};

// A fresh list at each call.
std::vector<NavItem> buildNavItems();
// The shown index: `index` clamped to 0 .. count - 1 (0 when out of range).
int clampNavIndex(int index, int count);
// The index of the item with this identifier, or -1.
int navIndexOf(const QString& identifier);

}  // namespace corvane::ui
