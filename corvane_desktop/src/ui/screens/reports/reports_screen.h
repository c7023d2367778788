#pragma once
// ReportsTabsScreen: the Reports page. For now it shows its title and what the page is
// for; the page's own work arrives with it. GUI thread.
#include "ui/widgets/page.h"

namespace corvane::ui {

class ReportsTabsScreen : public Page {
  Q_OBJECT
 public:
  explicit ReportsTabsScreen(PageContext& context, QWidget* parent = nullptr);
};

}  // namespace corvane::ui
