#include "ui/screens/reports/reports_screen.h"

#include "ui/widgets/page_heading.h"

namespace corvane::ui {

ReportsTabsScreen::ReportsTabsScreen(PageContext& context, QWidget* parent) : Page(context, QStringLiteral("screen.reports"), parent) {
  addPageHeading(this, QStringLiteral("Reports"), QStringLiteral("History of every run, with its report and usage figures."));
}

}  // namespace corvane::ui
