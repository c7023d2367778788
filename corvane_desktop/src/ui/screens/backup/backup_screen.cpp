#include "ui/screens/backup/backup_screen.h"

#include "ui/widgets/page_heading.h"

namespace corvane::ui {

BackupTabsScreen::BackupTabsScreen(PageContext& context, QWidget* parent) : Page(context, QStringLiteral("screen.backup"), parent) {
  addPageHeading(this, QStringLiteral("Backup"), QStringLiteral("Backup sets of this device: what is protected, where it goes and when it runs."));
}

}  // namespace corvane::ui
