#include "ui/screens/team/team_screen.h"

#include "ui/widgets/page_heading.h"

namespace corvane::ui {

TeamScreen::TeamScreen(PageContext& context, QWidget* parent) : Page(context, QStringLiteral("screen.team"), parent) {
  addPageHeading(this, QStringLiteral("Team"), QStringLiteral("Devices and members of your organisation."));
}

}  // namespace corvane::ui
