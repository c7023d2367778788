/*
 * Asks the user before a run is stopped and words what stopping does. confirmStop only reports the
 * answer through the callback; it stops nothing itself. The two text functions build the sentences
 * a caller can pass in as its text.
 */
#include "ui/widgets/confirm_stop.h"

#include <QtWidgets/QLayout>
#include <QtWidgets/QPushButton>

#include "ui/platform/presenter.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/decision_dialog.h"

namespace corvane::ui {

void confirmStop(Presenter& presenter, const QString& title, const QString& text, const QString& confirmLabel,
                 std::function<void(bool)> onAnswer) {
  enum { keepRunning = 0, stop = 1 };
  auto* dialog = new DecisionDialog(QStringLiteral("confirmStop"), title);
  dialog->setTitleIcon(QStringLiteral("stop"), AppTheme::error());
  dialog->setFixedWidth(480);
  dialog->addText(text, true);
  // Focus starts on the harmless button, so a space bar pressed at once keeps the run going.
  dialog->addButton(QStringLiteral("Keep running"), keepRunning)->setFocus();
  auto* confirm = dialog->addButton(confirmLabel, stop);
  // The button's own border is removed here, so the focus rule has to draw one for keyboard users.
  confirm->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; }"
                                        " QPushButton:focus { border: 2px solid %2; }")
                             .arg(AppTheme::error().name(), AppTheme::ink().name()));
  // A fixed-width dialog takes the height its wrapped text needs at that width.
  if (QLayout* layout = dialog->layout(); layout && layout->hasHeightForWidth())
    dialog->setMinimumHeight(layout->totalHeightForWidth(480));
  // Only the stop result counts as yes; every other result becomes false. An empty callback is
  // allowed.
  presenter.ask(dialog, [onAnswer = std::move(onAnswer)](int result) {
    if (onAnswer) onAnswer(result == stop);
  });
}

// The type is compared exactly. "file" and unknown types get no cleanup clause, and the sentence
// still reads whole because each clause brings its own leading " and".
QString backupCancelText(const std::string& backupType) {
  QString cleanup;
  if (backupType == "hyperv") cleanup = QStringLiteral(" and removes the checkpoint it made of each virtual machine");
  else if (backupType == "sql") cleanup = QStringLiteral(" and deletes the temporary database backup file it made");
  else if (backupType == "bmr" || backupType == "sysstate")
    cleanup = QStringLiteral(" and deletes the temporary folder of its Windows Server Backup copy");
  return QStringLiteral("The backup stops within about a second") + cleanup +
         QStringLiteral(". Whatever it already sent stays at the destination until a later backup clears it away. "
                        "This run adds no restore point.");
}

QString fileRestoreCancelText() {
  return QStringLiteral("The restore stops within about a second. Files already written to the destination stay "
                        "in place — run the restore again later to restore the rest.");
}

}  // namespace corvane::ui
