/*
 * Words the refusal, wraps it in a dialog with a single button and hands that to the presenter.
 * The answer callback then runs the caller's own, if one was given.
 */
#include "ui/widgets/restore_in_progress_dialog.h"

#include <QtWidgets/QPushButton>

#include "ui/platform/presenter.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/decision_dialog.h"

namespace corvane::ui {

QString restoreInProgressText(const std::optional<QString>& setName) {
  // An empty name is treated like a missing one, so the text never shows a bare pair of quotes.
  const QString who = setName && !setName->isEmpty() ? QStringLiteral("\"%1\"").arg(*setName) : QStringLiteral("this set");
  return QStringLiteral("A restore is already running for %1. Wait for it to finish, or cancel it first, then start a "
                        "new restore.")
      .arg(who);
}

void showRestoreInProgressDialog(Presenter& presenter, const std::optional<QString>& setName,
                                 std::function<void()> onClosed) {
  auto* dialog = new DecisionDialog(QStringLiteral("restoreInProgress"), QStringLiteral("Restore already in progress"));
  dialog->setTitleIcon(QStringLiteral("info"), AppTheme::brand());
  dialog->setFixedWidth(460);
  dialog->addText(restoreInProgressText(setName), true);
  dialog->addButton(QStringLiteral("OK"), 0, QStringLiteral("filled"))->setFocus();
  // The callback is moved into the lambda, so it does not depend on this function's parameter
  // staying alive. It is empty by default, and calling an empty std::function throws, hence the
  // test.
  presenter.ask(dialog, [onClosed = std::move(onClosed)](int) {
    if (onClosed) onClosed();
  });
}

}  // namespace corvane::ui
