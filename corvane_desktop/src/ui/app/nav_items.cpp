/*
 * Holds the table that ties each navigation entry to the page class it opens. An item's position
 * in the list is its index throughout the rail and the main window, so reordering the rows
 * reorders the rail and shifts every index after them.
 */
#include "ui/app/nav_items.h"

#include "ui/screens/about/about_screen.h"
#include "ui/screens/backup/backup_tabs_screen.h"
#include "ui/screens/dashboard/dashboard_screen.h"
#include "ui/screens/reports/reports_tabs_screen.h"
#include "ui/screens/restore/restore_screen.h"
#include "ui/screens/schedule/schedule_screen.h"
#include "ui/screens/settings/settings_screen.h"
#include "ui/screens/team/team_screen.h"

namespace corvane::ui {

namespace {

// Wraps a page class's constructor in one common function type, so the table can hold different
// pages; nothing is built until the function is called.
template <class P>
std::function<Page*(PageContext&, QWidget*)> builder() {
  return [](PageContext& context, QWidget* parent) -> Page* { return new P(context, parent); };
}

}  // namespace

std::vector<NavItem> buildNavItems() {
  return {
      {"dashboard", "Dashboard", "dashboard", builder<DashboardScreen>()},
      {"backup", "Backup", "backup", builder<BackupTabsScreen>()},
      {"restore", "Restore", "restore", builder<RestoreScreen>()},
      {"schedule", "Schedule", "schedule", builder<ScheduleScreen>()},
      {"reports", "Reports", "description", builder<ReportsTabsScreen>()},
      {"team", "Team", "people", builder<TeamScreen>()},
      {"settings", "Settings", "settings", builder<SettingsScreen>()},
      {"about", "About", "info", builder<AboutScreen>()},
  };
}

// Out of range means the first item, not the nearest end: index 8 of 8 gives 0, not 7.
int clampNavIndex(int index, int count) {
  if (count <= 0 || index < 0 || index >= count) return 0;
  return index;
}

int navIndexOf(const QString& identifier) {
  const auto items = buildNavItems();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].identifier == identifier) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace corvane::ui
