#pragma once
// ScheduleScreen: the Schedule page. For now it shows its title and what the page is
// for; the page's own work arrives with it. GUI thread.
#include "ui/widgets/page.h"

namespace corvane::ui {

class ScheduleScreen : public Page {
  Q_OBJECT
 public:
  explicit ScheduleScreen(PageContext& context, QWidget* parent = nullptr);
};

}  // namespace corvane::ui
