/*
 * Holds the untemplated steps around a restore start: what follows the key step's outcome, and the
 * answer to a refused start. Both report a stop to the page through `stopped`, and both allow for
 * a page that has gone meanwhile.
 */
#include "ui/helpers/restore_run.h"

#include <QtCore/QDebug>

#include "ui/helpers/cross_machine_import_helper.h"
#include "ui/helpers/restore_guard.h"

namespace corvane::ui::restore_run_detail {

void passKeyStep(PageContext& context, QObject* owner, const std::optional<Json>& manifest, std::function<void()> go,
                 std::function<void()> stopped) {
  QPointer<QObject> guard(owner);
  PageContext* ctx = &context;
  auto afterKeyStep = [ctx, guard, go = std::move(go), stopped = std::move(stopped)](InlineImportOutcome outcome) {
    auto stop = [&] {
      if (guard && stopped) stopped();
    };
    if (outcome.isAborted()) return stop();
    if (outcome.isFailed()) {
      if (guard) {
        const std::string text = outcome.message().value_or("");
        ctx->presenter.showMessage(text.empty() ? QStringLiteral("Import failed.") : QString::fromStdString(text),
                                   MessageKind::error);
      }
      return stop();
    }
    go();
  };
  // With no manifest the same handler runs at once, inside this call, so `go` may have run before
  // passKeyStep returns.
  if (!manifest) return afterKeyStep(InlineImportOutcome::proceed);
  ensureManifestIsImportableOrLocallyKeyed(context, owner, *manifest, std::move(afterKeyStep));
}

void refused(PageContext& context, QObject* owner, const std::string& setId, const std::function<void()>& stopped) {
  if (!owner) {
    qWarning().noquote() << "RestoreRun: not started for set" << QString::fromStdString(setId)
                         << "(its page is gone and a restore of the set runs already)";
    return;
  }
  // Called for its dialog; the answer is ignored, because the start is already refused and
  // `stopped` must run either way.
  refuseWhileRestoreRuns(context, setId);
  if (stopped) stopped();
}

}  // namespace corvane::ui::restore_run_detail
