#include "ui/screens/login/login_screen.h"

#include "ui/widgets/page_heading.h"

namespace corvane::ui {

LoginScreen::LoginScreen(PageContext& context, QWidget* parent) : Page(context, QStringLiteral("screen.login"), parent) {
  addPageHeading(this, QStringLiteral("Sign in"), QStringLiteral("Sign in to your Corvane account to protect this device."));
}

}  // namespace corvane::ui
