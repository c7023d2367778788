/*
 * Takes a backup set from the click to the start of its run. runSetNow asks the state for a
 * refusal, then gives the gate a closure that ends in startRun, which reports the result through
 * the presenter. The page is held as a QPointer, since the gate and the start may answer after it
 * has closed.
 */
#include "ui/helpers/run_gate.h"

#include <QtCore/QDebug>
#include <QtCore/QPointer>

#include "services/orchestration/backup_orchestrator.h"
#include "ui/bridge/error_text.h"
#include "ui/widgets/page_context.h"

namespace corvane::ui {

namespace {

void startRun(PageContext& context, QPointer<QObject> owner, const BackupSet& set, const QString& failurePrefix) {
  Presenter* presenter = &context.presenter;
  const QString name = QString::fromStdString(set.name());
  auto answer = [owner, presenter, name, failurePrefix](std::exception_ptr refusal) {
    if (!owner) return;
    if (refusal) {
      const QString text = errorText(refusal);
      qWarning().noquote() << "RunGate: backup of" << name << "not started:" << text;
      presenter->showMessage(failurePrefix + text, MessageKind::error);
      return;
    }
    presenter->showMessage(QStringLiteral("Backup started: ") + name, MessageKind::success);
  };
  try {
    context.bridge.state().runBackup(set, answer);
  } catch (...) {
    // A throw from runBackup takes the same path as a refusal it reports, so the user sees the
    // same kind of message.
    answer(std::current_exception());
  }
}

}  // namespace

void openRunNowGate(PageContext&, QObject*, std::function<void()> run) { run(); }

void runSetNow(PageContext& context, QObject* owner, const BackupSet& set, const RunNowGate& gate,
               const QString& failurePrefix) {
  if (const StartRefusal refusal = context.bridge.state().startRefusal(set); refusal != StartRefusal::none) {
    context.presenter.showMessage(QString::fromStdString(startRefusalText(set, refusal, RefusalWording::brief)),
                                  MessageKind::error);
    return;
  }
  QPointer<QObject> guard(owner);
  PageContext* ctx = &context;
  // An empty gate falls back to openRunNowGate; the const reference keeps the chosen temporary
  // alive until this function returns.
  const RunNowGate& through = gate ? gate : RunNowGate(openRunNowGate);
  // The flag is shared because copies of a std::function must agree that the run was used. The set
  // is copied, as the gate may answer after the caller's reference has ended.
  through(context, owner, [ctx, guard, set, failurePrefix, ran = std::make_shared<bool>(false)] {
    if (!guard || *ran) return;
    *ran = true;
    startRun(*ctx, guard, set, failurePrefix);
  });
}

}  // namespace corvane::ui
