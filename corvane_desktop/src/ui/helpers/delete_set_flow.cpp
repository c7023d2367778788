#include "ui/helpers/delete_set_flow.h"

#include <QtCore/QDebug>
#include <QtWidgets/QWidget>

#include "common/errors.h"
#include "ui/widgets/delete_backup_set_dialog.h"
#include "ui/widgets/page_context.h"

namespace corvane::ui {

namespace {

bool isNotFound(const std::string& text, const std::string& setId) {
  return text == "backup set " + setId + " not found";
}

void showRefusal(Presenter& presenter, const std::string& text, const std::string& setId) {
  qWarning().noquote() << "DeleteSetFlow:" << QString::fromStdString(text);
  if (isNotFound(text, setId)) return;
  presenter.showMessage(QString::fromStdString(text), MessageKind::error);
}

}  // namespace

void runDeleteSetFlow(PageContext& context, QWidget* page, const BackupSet& set, std::function<void()> done) {
  QPointer<QWidget> guard(page);
  AppStateBridge* bridge = &context.bridge;
  Presenter* presenter = &context.presenter;
  const std::string setId = set.id();
  showDeleteBackupSetDialog(*presenter, set, [=](std::optional<DeleteBackupSetChoice> choice) {
    if (!guard) return;
    auto finish = [guard, done] {
      if (guard && done) done();
    };
    if (!choice) {
      finish();
      return;
    }
    const BackupSetCleanupOptions options{.wipeBackupData = choice->wipeBackupData,
                                          .deleteRunLogs = choice->deleteRunLogs,
                                          .deleteReportHistory = choice->deleteReportHistory};
    try {
      bridge->state().removeBackupSetWithCleanup(
          setId, options, [guard, presenter, setId, finish](std::exception_ptr error, const BackupSetCleanupReport& report) {
            if (!guard) return;  // the page closed meanwhile: the removal ended, nobody is told
            if (error) {
              showRefusal(*presenter, exceptionWhat(error), setId);
            } else if (report.hasErrors()) {
              presenter->showMessage(QString::fromStdString(report.summary()), MessageKind::warning,
                                     std::chrono::seconds(8));
            } else {
              presenter->showMessage(QString::fromStdString(report.summary()), MessageKind::success,
                                     std::chrono::seconds(4));
            }
            finish();
          });
    } catch (const std::exception& e) {
      showRefusal(*presenter, e.what(), setId);
      finish();
    }
  });
}

}  // namespace corvane::ui
