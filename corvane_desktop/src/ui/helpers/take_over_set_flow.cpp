/*
 * Asks the user to confirm taking over a backup set from another device, starts the take-over and
 * reports how it ended. runTakeOverSetFlow returns once the question is put; the rest runs in two
 * nested callbacks, the dialog's answer and then the take-over's result. Both first check that the
 * page still exists. takenOverText serves the opposite side, a set that this machine has lost to
 * another.
 */
#include "ui/helpers/take_over_set_flow.h"

#include <QtCore/QDebug>
#include <QtCore/QPointer>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

#include "common/errors.h"
#include "services/sync/set_take_over.h"
#include "ui/helpers/formats.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/decision_dialog.h"
#include "ui/widgets/notice_box.h"
#include "ui/widgets/page_context.h"

namespace corvane::ui {

namespace {

// Must differ from the 0 given to Cancel, as the flow goes on only for this code.
constexpr int kTakeOver = 1;

}  // namespace

DecisionDialog* makeTakeOverDialog(const BackupSet& set, const QString& ownerName) {
  const QString name = QString::fromStdString(set.name());
  auto* dialog = new DecisionDialog(QStringLiteral("takeOverSet"), QStringLiteral("Take over \"%1\"?").arg(name));
  dialog->setTitleIcon(QStringLiteral("devices"), AppTheme::brand());
  dialog->setFixedWidth(480);
  const std::string owner = ownerName.isEmpty() ? std::string("The device that runs it now")
                                                : "\"" + ownerName.toStdString() + "\"";
  dialog->addText(QString::fromStdString(setTakeOverEffects(set.name(), owner)));
  dialog->addButton(QStringLiteral("Cancel"), 0);
  auto* take = dialog->addButton(QStringLiteral("Take Over"), kTakeOver, QStringLiteral("filled"),
                                 QStringLiteral("devices"));
  take->setFocus();
  // Comes last because the height depends on the fixed width and on the text and buttons added
  // above.
  dialog->fitHeightToWidth();
  return dialog;
}

std::optional<QString> takenOverText(const BackupSet& set, const QString& otherDeviceName) {
  // Both are needed: a set owned elsewhere that never ran here has no take-over time, and a set
  // that has come back is no longer owned by another device.
  if (!set.ownedByAnotherDevice() || !set.takenOverFromHereAt()) return std::nullopt;
  const QString who = otherDeviceName.isEmpty() ? QStringLiteral("another device") : otherDeviceName;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      set.takenOverFromHereAt()->time.time_since_epoch())
                      .count();
  return QStringLiteral("Taken over by %1 on %2: this machine no longer runs it.")
      .arg(who, formatLocalMinute(QDateTime::fromMSecsSinceEpoch(ms)));
}

void runTakeOverSetFlow(PageContext& context, QWidget* page, const BackupSet& set, const QString& ownerName,
                        NoticeBox* notice) {
  // The page and the notice may be destroyed while the dialog is open or the take-over runs; these
  // guards then turn null. The bridge and the presenter are held as plain pointers, so they must
  // outlive both callbacks.
  QPointer<QWidget> guard(page);
  QPointer<NoticeBox> noticeGuard(notice);
  AppStateBridge* bridge = &context.bridge;
  Presenter* presenter = &context.presenter;
  const std::string setId = set.id();
  const QString name = QString::fromStdString(set.name());
  // Shared by both ways to fail, an exception thrown while starting and an error delivered later,
  // so each is logged and shown alike.
  auto refused = [presenter, noticeGuard, name](const std::string& why) {
    qWarning().noquote() << "TakeOverSetFlow:" << QString::fromStdString(why);
    if (!noticeGuard) {
      presenter->showMessage(QString::fromStdString(why), MessageKind::error);
      return;
    }
    noticeGuard->present(QStringLiteral("\"%1\" was not taken over").arg(name), QString::fromStdString(why));
  };
  presenter->ask(makeTakeOverDialog(set, ownerName), [=](int code) {
    if (!guard || code != kTakeOver) return;
    // Clears the reason left by an earlier attempt, so it does not stand beside the outcome of
    // this one.
    if (noticeGuard) noticeGuard->dismiss();
    try {
      bridge->state().takeOverBackupSet(
          setId, [guard, presenter, name, refused](std::exception_ptr error, const std::optional<SetTakeOverResult>& result) {
            if (!guard) return;
            if (error) {
              refused(exceptionWhat(error));
              return;
            }
            QString text = QStringLiteral("\"%1\" is this machine's now; it runs here on its schedule.").arg(name);
            // The take-over has succeeded even so; the added sentence only limits what was
            // checked.
            if (result && !result->unseen.empty()) {
              text += QStringLiteral(" Not every destination could be checked for a run going on there.");
            }
            presenter->showMessage(text, MessageKind::success, std::chrono::seconds(6));
          });
    } catch (const std::exception& e) {
      refused(e.what());
    }
  });
}

}  // namespace corvane::ui
