#pragma once
// ReportsTabsScreen: the window's Reports page: a left-aligned tab bar
// ("Reports", "Company Usage", "Job History", each with an icon; it scrolls
// sideways when the window is too narrow) over the page of the selected
// tab. The first tab is selected when the page opens. Only the selected
// tab's page exists: selecting a tab deletes the page shown and builds the
// tab's page anew, so it starts from its initial state and its first load.
// The wheel over the bar does not change tabs; a click (or the arrow keys
// while the bar has focus) does. Children: "reports.tabs" (the bar),
// "reports.tabPage" (the area). GUI thread.
#include <functional>

#include "ui/widgets/page.h"

class QTabBar;
class QVBoxLayout;

namespace corvane::ui {

class ReportsTabsScreen : public Page {
  Q_OBJECT
 public:
  explicit ReportsTabsScreen(PageContext& context, QWidget* parent = nullptr);

  QTabBar* tabBar() const { return tabs_; }
  // The page of the selected tab.
  QWidget* currentTabPage() const { return current_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void showTab(int index);

  QTabBar* tabs_;
  QVBoxLayout* area_;
  QWidget* current_ = nullptr;
};

}  // namespace corvane::ui
