#include "ui/screens/dashboard/dashboard_screen.h"

#include "ui/widgets/page_heading.h"

namespace corvane::ui {

DashboardScreen::DashboardScreen(PageContext& context, QWidget* parent) : Page(context, QStringLiteral("screen.dashboard"), parent) {
  addPageHeading(this, QStringLiteral("Dashboard"), QStringLiteral("Your backups at a glance: health, storage used and the latest runs."));
}

}  // namespace corvane::ui
