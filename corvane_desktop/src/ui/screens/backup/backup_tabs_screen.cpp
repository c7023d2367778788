#include "ui/screens/backup/backup_tabs_screen.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QVBoxLayout>

#include "ui/screens/backup/backup_screen.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

BackupTabsScreen::BackupTabsScreen(PageContext& context, QWidget* parent)
    : Page(context, QStringLiteral("screen.backup"), parent) {
  setAccessibleName(QStringLiteral("Backup"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  tabs_ = new QTabBar;
  tabs_->setObjectName(QStringLiteral("backup.tabs"));
  tabs_->setDrawBase(false);
  tabs_->setExpanding(false);
  tabs_->setUsesScrollButtons(true);
  tabs_->addTab(QIcon(iconPixmap(QStringLiteral("folder"), 18, AppTheme::brand())), QStringLiteral("Files"));
  tabs_->setStyleSheet(QStringLiteral("QTabBar { background: white; }"
                                      " QTabBar::tab { padding: 10px 18px; border: none; color: %1; }"
                                      " QTabBar::tab:selected { color: %2; font-weight: 600;"
                                      " border-bottom: 2px solid %2; }")
                           .arg(AppTheme::muted().name(), AppTheme::brand().name()));
  auto* bar = new QWidget;
  bar->setObjectName(QStringLiteral("backup.tabBar"));
  bar->setStyleSheet(QStringLiteral("QWidget#backup\\.tabBar { background: white; border-bottom: 1px solid %1; }")
                         .arg(AppTheme::border().name()));
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(spacing::xl, 0, spacing::xl, 0);
  barLayout->addWidget(tabs_);
  barLayout->addStretch(1);
  column->addWidget(bar);
  files_ = new BackupScreen(context);
  column->addWidget(files_, 1);
}

}  // namespace corvane::ui
