#include "ui/helpers/restore_run.h"

#include <QtCore/QDebug>

#include "common/errors.h"
#include "ui/helpers/cross_machine_import_helper.h"
#include "ui/helpers/restore_guard.h"

namespace corvane::ui::restore_run_detail {

void passStartChecks(PageContext& context, QObject* owner, const std::optional<Json>& manifest,
                     const std::string& setId, std::function<void()> go, std::function<void()> stopped) {
  QPointer<QObject> guard(owner);
  PageContext* ctx = &context;
  auto afterKeyStep = [ctx, guard, setId, go = std::move(go), stopped = std::move(stopped)](InlineImportOutcome outcome) {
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
    if (guard) {
      if (refuseWhileRestoreRuns(*ctx, setId)) return stop();
    } else if (ctx->bridge.state().isRestoreRunning(setId)) {
      qWarning().noquote() << "RestoreRun: not started for set" << QString::fromStdString(setId)
                           << "(its page is gone and a restore of the set runs already)";
      return;
    }
    go();
  };
  if (!manifest) return afterKeyStep(InlineImportOutcome::proceed);
  ensureManifestIsImportableOrLocallyKeyed(context, owner, *manifest, std::move(afterKeyStep));
}

bool isCancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const BackupCancelledException&) {
    return true;
  } catch (...) {
  }
  return false;
}

void logRunEnd(const std::string& jobId, const char* how, const std::string& detail) {
  auto line = qInfo().noquote();
  line << "RestoreRun:" << QString::fromStdString(jobId) << how;
  if (!detail.empty()) line << "-" << QString::fromStdString(detail);
}

ProgressPacer::ProgressPacer(runtime::EventLoop& loop, std::function<void()> deliver, std::chrono::milliseconds gap)
    : loop_(loop), deliver_(std::move(deliver)), gap_(gap) {}

void ProgressPacer::reportWaiting() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_ || scheduled_) return;
  scheduled_ = true;
  const auto now = std::chrono::steady_clock::now();
  const auto due = last_ + gap_;
  std::weak_ptr<ProgressPacer> weak = weak_from_this();
  auto fire = [weak] {
    if (auto self = weak.lock()) self->fire();
  };
  if (last_ == std::chrono::steady_clock::time_point{} || now >= due) {
    loop_.post(std::move(fire));
  } else {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    timer_ = loop_.runAfter(wait, std::move(fire));
  }
}

void ProgressPacer::fire() {
  std::function<void()> deliver;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    scheduled_ = false;
    last_ = std::chrono::steady_clock::now();
    deliver = deliver_;
  }
  if (deliver) deliver();
}

void ProgressPacer::stop() {
  std::function<void()> drop;
  runtime::TimerHandle timer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    drop = std::move(deliver_);  // it holds the run; released outside the lock
    deliver_ = nullptr;
    timer = timer_;
  }
  timer.cancel();
}

}  // namespace corvane::ui::restore_run_detail
