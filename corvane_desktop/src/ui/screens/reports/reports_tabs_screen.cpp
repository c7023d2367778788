/*
 * Shows one page at a time under a tab bar and swaps it when the selected tab changes. The
 * constructor builds the bar and the area, then calls showTab for the first tab; later calls come
 * from the bar's currentChanged signal. showTab deletes the page in current_ before it builds the
 * next, so a tab's filters and loaded data last only while it is selected. The event filter takes
 * the bar's wheel events before QTabBar can act on them.
 */
#include "ui/screens/reports/reports_tabs_screen.h"

#include <QtCore/QEvent>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QVBoxLayout>

#include "ui/screens/history/history_screen.h"
#include "ui/screens/reports/reports_screen.h"
#include "ui/screens/reports/usage_reports_screen.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

ReportsTabsScreen::ReportsTabsScreen(PageContext& context, QWidget* parent)
    : Page(context, QStringLiteral("screen.reports"), parent) {
  setAccessibleName(QStringLiteral("Reports"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QWidget;
  bar->setObjectName(QStringLiteral("reports.tabStrip"));
  bar->setAttribute(Qt::WA_StyledBackground);
  // The dot in the object name is escaped, since a bare one would start a class selector.
  bar->setStyleSheet(QStringLiteral("#reports\\.tabStrip { background: white; border-bottom: 1px solid %1; }")
                         .arg(AppTheme::border().name()));
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(spacing::xl, spacing::s, spacing::xl, 0);
  tabs_ = new QTabBar;
  tabs_->setObjectName(QStringLiteral("reports.tabs"));
  tabs_->setAccessibleName(QStringLiteral("Reports tabs"));
  tabs_->setExpanding(false);
  tabs_->setUsesScrollButtons(true);
  tabs_->setDrawBase(false);
  tabs_->setElideMode(Qt::ElideNone);
  tabs_->setIconSize(QSize(18, 18));
  // Each tab reserves the 3 px bottom border, transparent until selected, so selecting one does
  // not change its height.
  tabs_->setStyleSheet(QStringLiteral("QTabBar::tab { padding: 10px 18px; margin-right: 4px; border: none;"
                                      " border-bottom: 3px solid transparent; color: %1; font-weight: 600; }"
                                      " QTabBar::tab:selected { color: %2; border-bottom: 3px solid %2; }"
                                      " QTabBar::tab:hover { color: %2; }")
                           .arg(AppTheme::muted().name(), AppTheme::brand().name()));
  // The order of these calls sets the indexes that showTab switches on.
  tabs_->addTab(QIcon(iconPixmap(QStringLiteral("description"), 18, AppTheme::brand())), QStringLiteral("Reports"));
  tabs_->addTab(QIcon(iconPixmap(QStringLiteral("bar_chart"), 18, AppTheme::brand())), QStringLiteral("Company Usage"));
  tabs_->addTab(QIcon(iconPixmap(QStringLiteral("history"), 18, AppTheme::brand())), QStringLiteral("Job History"));
  tabs_->installEventFilter(this);
  // The whole width: the tabs sit at its left and scroll only when they do not fit.
  barLayout->addWidget(tabs_, 1, Qt::AlignBottom);
  layout->addWidget(bar);
  auto* area = new QWidget;
  area->setObjectName(QStringLiteral("reports.tabPage"));
  area_ = new QVBoxLayout(area);
  area_->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(area, 1);
  connect(tabs_, &QTabBar::currentChanged, this, [this](int index) { showTab(index); });
  // Adding the first tab already made it current, before the signal was connected, so the first
  // page has to be built by hand. Connecting earlier would run showTab before area_ is set.
  showTab(0);
}

bool ReportsTabsScreen::eventFilter(QObject* watched, QEvent* event) {
  // The wheel scrolls the page, never the selected tab.
  if (watched == tabs_ && event->type() == QEvent::Wheel) return true;
  return Page::eventFilter(watched, event);
}

void ReportsTabsScreen::showTab(int index) {
  if (current_) {
    area_->removeWidget(current_);
    delete current_;  // a page not shown is not kept; its calls' answers are dropped
    current_ = nullptr;
  }
  // Made inside the area it shows in, so its widgets are styled once.
  QWidget* host = area_->parentWidget();
  switch (index) {
    case 0: current_ = new ReportsScreen(context(), {}, host); break;
    case 1: current_ = new UsageReportsScreen(context(), {}, host); break;
    default: current_ = new HistoryScreen(context(), host); break;
  }
  area_->addWidget(current_);
}

}  // namespace corvane::ui
