#include "ui/screens/schedule/schedule_screen.h"

#include "ui/widgets/page_heading.h"

namespace corvane::ui {

ScheduleScreen::ScheduleScreen(PageContext& context, QWidget* parent) : Page(context, QStringLiteral("screen.schedule"), parent) {
  addPageHeading(this, QStringLiteral("Schedule"), QStringLiteral("When each backup set runs next, and the background service that runs it."));
}

}  // namespace corvane::ui
