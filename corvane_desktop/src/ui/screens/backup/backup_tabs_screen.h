#pragma once
// BackupTabsScreen: the rail's "Backup" page: a tab bar over the page of
// the selected tab. The Files tab (BackupScreen) is the one this build
// has; it opens selected. GUI thread.
#include "ui/widgets/page.h"

class QTabBar;

namespace corvane::ui {

class BackupScreen;

class BackupTabsScreen : public Page {
  Q_OBJECT
 public:
  explicit BackupTabsScreen(PageContext& context, QWidget* parent = nullptr);
  BackupScreen* files() const { return files_; }

 private:
  QTabBar* tabs_;
  BackupScreen* files_;
};

}  // namespace corvane::ui
