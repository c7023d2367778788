#pragma once
// AboutScreen: the About page. For now it shows its title and what the page is
// for; the page's own work arrives with it. GUI thread.
#include "ui/widgets/page.h"

namespace corvane::ui {

class AboutScreen : public Page {
  Q_OBJECT
 public:
  explicit AboutScreen(PageContext& context, QWidget* parent = nullptr);
};

}  // namespace corvane::ui
