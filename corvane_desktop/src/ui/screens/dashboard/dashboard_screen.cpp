#include "ui/screens/dashboard/dashboard_screen.h"

#include <QtWidgets/QVBoxLayout>

#include "ui/screens/dashboard/update_banner.h"
#include "ui/widgets/page_heading.h"

namespace corvane::ui {

DashboardScreen::DashboardScreen(PageContext& context, QWidget* parent) : Page(context, QStringLiteral("screen.dashboard"), parent) {
  QVBoxLayout* column = addPageHeading(this, QStringLiteral("Dashboard"),
                                       QStringLiteral("Your backups at a glance: health, storage used and the latest runs."));
  // The update banner stands first, above the heading, while a release is offered.
  column->insertWidget(0, new UpdateBanner(context, this));
}

}  // namespace corvane::ui
