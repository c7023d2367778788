#pragma once
// BackupTabsScreen: the Backup page. For now it shows its title and what the page is
// for; the page's own work arrives with it. GUI thread.
#include "ui/widgets/page.h"

namespace corvane::ui {

class BackupTabsScreen : public Page {
  Q_OBJECT
 public:
  explicit BackupTabsScreen(PageContext& context, QWidget* parent = nullptr);
};

}  // namespace corvane::ui
