#include "ui/screens/restore/restore_screen.h"

#include "ui/widgets/page_heading.h"

namespace corvane::ui {

RestoreScreen::RestoreScreen(PageContext& context, QWidget* parent) : Page(context, QStringLiteral("screen.restore"), parent) {
  addPageHeading(this, QStringLiteral("Restore"), QStringLiteral("Bring back files, machines and databases from any backup."));
}

}  // namespace corvane::ui
