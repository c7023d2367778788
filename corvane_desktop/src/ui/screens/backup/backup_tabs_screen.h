#pragma once
// BackupTabsScreen: the rail's "Backup" page: a tab bar ("Files", "Server
// Backup", "AI Assets", each with an icon; left-aligned, with scroll arrows
// when the window is too narrow, the selected tab underlined and bold) over
// the page of the selected tab. Files is selected on opening. Only a click
// on a tab (or the keyboard on the focused bar) changes it: the wheel over
// the bar and drags over the page do not. The page of a tab is not kept:
// each selection builds it anew and deletes the one shown before, so its
// pending work is dropped with it. Objects "backup.tabs" (the bar),
// "backup.tabPage" (the area of the page). GUI thread.
#include <QtCore/QPointer>

#include "ui/widgets/page.h"

namespace corvane::ui {

class BackupScreen;
class BackupTabBar;

class BackupTabsScreen : public Page {
  Q_OBJECT
 public:
  enum Tab { filesTab = 0, serverBackupTab = 1, aiAssetsTab = 2 };

  explicit BackupTabsScreen(PageContext& context, QWidget* parent = nullptr);

  int currentTab() const;
  // The page of the selected tab (a BackupScreen, ServerBackupTab or
  // AiAssetsScreen).
  Page* page() const { return page_; }
  // The Files page while the Files tab is selected, else null.
  BackupScreen* files() const;
  QWidget* tabBar() const;
  // Re-reads the tab's page; a change notification is not passed on, since
  // the tab's page hears it itself (once per change, not twice).
  void sync() override;
  void syncAreas(StateAreas) override {}

 private:
  void showTab(int index);

  BackupTabBar* tabs_;
  QWidget* area_;
  QPointer<Page> page_;
};

}  // namespace corvane::ui
