/*
 * Turns a list of jobs into CSV text, then carries it through a chain of callbacks: the save
 * picker, a question when the chosen file exists, and a write handed to the bridge. The text is
 * shared by pointer, so later changes to the job list don't reach the file. The page is held by a
 * QPointer and tested again after each dialog, while the context is held by plain pointer and must
 * outlive the whole chain.
 */
#include "ui/screens/history/history_export.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QSaveFile>
#include <QtCore/QStandardPaths>
#include <QtWidgets/QWidget>

#include <memory>
#include <stdexcept>

#include "services/app_state/app_state_log.h"
#include "ui/screens/history/history_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/decision_dialog.h"

namespace corvane::ui {

namespace {

// Must differ from DecisionDialog::noChoice, the answer of Cancel, because the file is overwritten
// on this value only.
constexpr int kReplace = 1;

// The work lambda owns its path and a share of the text, so it needs nothing from the caller's
// stack. The completion captures the presenter rather than the context, and a null error means the
// write succeeded.
void write(PageContext& context, QWidget* owner, const QString& path, std::shared_ptr<const QString> csv) {
  Presenter* presenter = &context.presenter;
  context.bridge.call([path, csv] { writeTextFileAtomically(path, *csv); }, owner,
                      [presenter, path](std::exception_ptr error) {
                        if (error) {
                          const std::string why = errorTextOf(error);
                          qWarning().noquote() << "HistoryScreen: export failed:" << QString::fromStdString(why);
                          presenter->showMessage(QStringLiteral("Export failed: ") + QString::fromStdString(why),
                                                 MessageKind::error);
                          return;
                        }
                        presenter->showMessage(QStringLiteral("Exported to ") + QDir::toNativeSeparators(path),
                                               MessageKind::success, std::chrono::seconds(4));
                      });
}

}  // namespace

QString historyExportFolder() {
  const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  return docs.isEmpty() ? QDir::homePath() : docs;
}

void writeTextFileAtomically(const QString& path, const QString& text) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error(file.errorString().toStdString());
  const QByteArray bytes = text.toUtf8();
  // A short count is a failure too, not only -1.
  if (file.write(bytes) != bytes.size()) {
    // The reason is read first because cancelWriting() sets an error text of its own.
    const std::string why = file.errorString().toStdString();
    file.cancelWriting();
    throw std::runtime_error(why);
  }
  // The target is replaced only here; a QSaveFile destroyed without a commit discards what was
  // written.
  if (!file.commit()) throw std::runtime_error(file.errorString().toStdString());
}

void exportHistory(PageContext& context, QWidget* owner, std::vector<BackupJob> jobs) {
  // The text is made now, from the jobs listed at the press.
  auto csv = std::make_shared<const QString>(historyCsv(jobs));
  QPointer<QWidget> alive(owner);
  PageContext* ctx = &context;
  const QString suggested = QDir(historyExportFolder()).filePath(QString::fromLatin1(kHistoryExportName));
  context.presenter.pickSaveFile(
      QStringLiteral("Export job history"), suggested, QStringLiteral("CSV files (*.csv)"),
      [ctx, alive, csv](const QString& path) {
        // An empty path ends the export without a message.
        if (!alive || path.isEmpty()) return;
        if (!QFileInfo::exists(path)) {
          write(*ctx, alive, path, csv);
          return;
        }
        auto* ask = new DecisionDialog(QStringLiteral("history.replace"), QStringLiteral("Replace the file?"));
        ask->setTitleIcon(QStringLiteral("warning"), AppTheme::warning());
        ask->addText(QStringLiteral("%1 already exists. Replacing it overwrites its contents.")
                         .arg(QDir::toNativeSeparators(path)));
        ask->addButton(QStringLiteral("Cancel"), DecisionDialog::noChoice);
        ask->addButton(QStringLiteral("Replace"), kReplace, QStringLiteral("filled"));
        ctx->presenter.ask(ask, [ctx, alive, path, csv](int answer) {
          // The page may have gone while the question was open, so the earlier test is not enough.
          if (answer == kReplace && alive) write(*ctx, alive, path, csv);
        });
      });
}

}  // namespace corvane::ui
