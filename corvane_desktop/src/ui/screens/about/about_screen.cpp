#include "ui/screens/about/about_screen.h"

#include "ui/widgets/page_heading.h"

namespace corvane::ui {

AboutScreen::AboutScreen(PageContext& context, QWidget* parent) : Page(context, QStringLiteral("screen.about"), parent) {
  addPageHeading(this, QStringLiteral("About"), QStringLiteral("Corvane v1.27.3 — backup agent for this device."));
}

}  // namespace corvane::ui
