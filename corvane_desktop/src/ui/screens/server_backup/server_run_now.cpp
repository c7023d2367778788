/*
 * Starts a run of one backup set and reports the outcome as a single message, whether it arrives
 * through the callback or as an exception from the call itself.
 */
#include "ui/screens/server_backup/server_run_now.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <memory>

#include "ui/widgets/page_context.h"

namespace corvane::ui {

void runServerSetNow(PageContext& context, QWidget* page, const BackupSet& set) {
  // Becomes null when the page is destroyed, so a late result is dropped.
  QPointer<QWidget> alive(page);
  const QString name = QString::fromStdString(set.name());
  // Shared, so that copies of the lambda see one flag and only the first report counts.
  auto heard = std::make_shared<bool>(false);
  auto report = [&context, alive, name, heard](std::exception_ptr error) {
    if (*heard || !alive) return;
    *heard = true;
    if (!error) {
      context.presenter.showMessage(QStringLiteral("Backup started: ") + name, MessageKind::success);
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      context.presenter.showMessage(QStringLiteral("Failed: ") + QString::fromStdString(e.what()), MessageKind::error);
    }
  };
  try {
    context.bridge.state().runBackup(set, report);
  } catch (...) {
    report(std::current_exception());
  }
}

}  // namespace corvane::ui
