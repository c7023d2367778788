#include "ui/screens/settings/settings_screen.h"

#include "ui/widgets/page_heading.h"

namespace corvane::ui {

SettingsScreen::SettingsScreen(PageContext& context, QWidget* parent) : Page(context, QStringLiteral("screen.settings"), parent) {
  addPageHeading(this, QStringLiteral("Settings"), QStringLiteral("Account, encryption, background service and notifications."));
}

}  // namespace corvane::ui
