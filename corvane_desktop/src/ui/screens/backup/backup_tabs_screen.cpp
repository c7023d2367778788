#include "ui/screens/backup/backup_tabs_screen.h"

#include <QtGui/QWheelEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QVBoxLayout>

#include "ui/screens/ai_assets/ai_assets_screen.h"
#include "ui/screens/backup/backup_screen.h"
#include "ui/screens/server_backup/server_backup_tab.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

// The bar ignores the wheel: on most platforms QTabBar steps through the
// tabs with it, and a tab must change only when the user picks one.
class BackupTabBar : public QTabBar {
 public:
  using QTabBar::QTabBar;

 protected:
  void wheelEvent(QWheelEvent* event) override { event->ignore(); }
};

namespace {

struct TabDef {
  const char* text;
  const char* icon;
};
constexpr TabDef kTabs[] = {{"Files", "folder"}, {"Server Backup", "dns"}, {"AI Assets", "auto_awesome"}};

}  // namespace

BackupTabsScreen::BackupTabsScreen(PageContext& context, QWidget* parent)
    : Page(context, QStringLiteral("screen.backup"), parent) {
  setAccessibleName(QStringLiteral("Backup"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  tabs_ = new BackupTabBar;
  tabs_->setObjectName(QStringLiteral("backup.tabs"));
  tabs_->setAccessibleName(QStringLiteral("Backup tabs"));
  tabs_->setDrawBase(false);
  tabs_->setExpanding(false);
  tabs_->setUsesScrollButtons(true);
  tabs_->setElideMode(Qt::ElideNone);
  tabs_->setFocusPolicy(Qt::TabFocus);
  tabs_->setIconSize(QSize(18, 18));
  for (const TabDef& t : kTabs) {
    QIcon icon;
    icon.addPixmap(iconPixmap(QString::fromLatin1(t.icon), 18, AppTheme::muted()), QIcon::Normal, QIcon::Off);
    icon.addPixmap(iconPixmap(QString::fromLatin1(t.icon), 18, AppTheme::brand()), QIcon::Normal, QIcon::On);
    const int index = tabs_->addTab(icon, QString::fromLatin1(t.text));
    tabs_->setTabToolTip(index, QString::fromLatin1(t.text));
  }
  tabs_->setStyleSheet(QStringLiteral("QTabBar { background: white; }"
                                      " QTabBar::tab { padding: 10px 18px; border: none;"
                                      " border-bottom: 2px solid transparent; color: %1; }"
                                      " QTabBar::tab:selected { color: %2; font-weight: 600;"
                                      " border-bottom: 2px solid %2; }")
                           .arg(AppTheme::muted().name(), AppTheme::brand().name()));
  auto* bar = new QWidget;
  bar->setObjectName(QStringLiteral("backup.tabBar"));
  bar->setAttribute(Qt::WA_StyledBackground);
  bar->setStyleSheet(QStringLiteral("QWidget#backup\\.tabBar { background: white; border-bottom: 1px solid %1; }")
                         .arg(AppTheme::border().name()));
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(spacing::xl, 0, spacing::xl, 0);
  // The bar takes the whole width and keeps its tabs at the left; when the
  // width is less than the tabs need, QTabBar shows its scroll arrows.
  tabs_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  tabs_->setMinimumWidth(0);
  barLayout->addWidget(tabs_, 1);
  column->addWidget(bar);
  area_ = new QWidget;
  area_->setObjectName(QStringLiteral("backup.tabPage"));
  auto* areaLayout = new QVBoxLayout(area_);
  areaLayout->setContentsMargins(0, 0, 0, 0);
  areaLayout->setSpacing(0);
  column->addWidget(area_, 1);
  connect(tabs_, &QTabBar::currentChanged, this, [this](int index) { showTab(index); });
  showTab(filesTab);
}

int BackupTabsScreen::currentTab() const { return tabs_->currentIndex(); }

BackupScreen* BackupTabsScreen::files() const { return qobject_cast<BackupScreen*>(page_.data()); }

QWidget* BackupTabsScreen::tabBar() const { return tabs_; }

void BackupTabsScreen::sync() {
  if (page_) page_->sync();
}

void BackupTabsScreen::showTab(int index) {
  // The page shown before goes at once: whatever it still waits for (a scan,
  // a save, a dialog's answer) is dropped with it.
  delete page_.data();
  // Made inside the area it shows in, so its widgets are styled once.
  Page* fresh = nullptr;
  switch (index) {
    case serverBackupTab:
      fresh = new ServerBackupTab(context(), machineServerWizardSeams(), area_);
      break;
    case aiAssetsTab:
      fresh = new AiAssetsScreen(context(), machineAiAssetsSeams(), area_);
      break;
    default:
      fresh = new BackupScreen(context(), area_);
      break;
  }
  area_->layout()->addWidget(fresh);
  page_ = fresh;
}

}  // namespace corvane::ui
