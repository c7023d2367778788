/*
 * Turns one answer in the delete dialog into one removal and at most one visible outcome. The
 * dialog's callback passes the ticked choices to the state, and the state's callback then picks
 * the notice, the amber message or the green one and ends the flow. Both callbacks can run after
 * the page has closed, so they hold copies of the id and the name and guarded pointers to the
 * widgets, and test the page before they touch anything else.
 */
#include "ui/helpers/delete_set_flow.h"

#include <QtCore/QDebug>
#include <QtWidgets/QWidget>

#include "common/errors.h"
#include "ui/widgets/delete_backup_set_dialog.h"
#include "ui/widgets/notice_box.h"
#include "ui/widgets/page_context.h"

namespace corvane::ui {

namespace {

// Compares the whole text, so this wording must stay equal to the one the state raises; the same
// message about another id counts as an ordinary refusal.
bool isNotFound(const std::string& text, const std::string& setId) {
  return text == "backup set " + setId + " not found";
}

// Adds the full stop only where it is missing: "a" becomes "a.", "a." stays, and an empty text
// stays empty.
QString sentence(const std::string& text) {
  QString s = QString::fromStdString(text);
  if (!s.isEmpty() && !s.endsWith(QLatin1Char('.'))) s += QLatin1Char('.');
  return s;
}

void showRefusal(Presenter& presenter, NoticeBox* notice, DeleteRefusal how, const std::string& setName,
                 const std::string& text, const std::string& setId) {
  qWarning().noquote() << "DeleteSetFlow:" << QString::fromStdString(text);
  // Stands after the log line, so a set removed meanwhile still leaves a trace in the log although
  // the user sees nothing.
  if (isNotFound(text, setId)) return;
  // Null when the page gave no notice, and also when the notice was destroyed while the removal
  // ran.
  if (!notice) {
    presenter.showMessage(QString::fromStdString(text), MessageKind::error);
    return;
  }
  const NoticeTexts texts = deleteRefusalNotice(how, setName, text);
  notice->present(texts.title, texts.text);
}

}  // namespace

NoticeTexts deleteRefusalNotice(DeleteRefusal how, const std::string& setName, const std::string& error) {
  const QString name = QString::fromStdString(setName);
  switch (how) {
    case DeleteRefusal::refusedHere:
      return {QStringLiteral("Nothing was deleted"), sentence(error)};
    case DeleteRefusal::refusedByAccount:
      // The two-argument arg() fills both places in one pass, so a set name that itself contains
      // "%2" is not filled with the error.
      return {QStringLiteral("Nothing was deleted"),
              QStringLiteral("The account refused to delete \"%1\" (%2). The set and everything it stored are kept; "
                             "try deleting it again later.")
                  .arg(name, QString::fromStdString(error))};
    case DeleteRefusal::failedHere:
      break;
  }
  return {QStringLiteral("\"%1\" was not deleted").arg(name),
          QStringLiteral("Removing it from this machine failed (%1). The set and everything it stored are kept here.")
              .arg(QString::fromStdString(error))};
}

void runDeleteSetFlow(PageContext& context, QWidget* page, const BackupSet& set, NoticeBox* notice,
                      std::function<void()> done) {
  QPointer<QWidget> guard(page);
  QPointer<NoticeBox> noticeGuard(notice);
  // Plain pointers, used only after the page's guard has held; the context must keep both alive as
  // long as the page.
  AppStateBridge* bridge = &context.bridge;
  Presenter* presenter = &context.presenter;
  const std::string setId = set.id();
  const std::string setName = set.name();
  showDeleteBackupSetDialog(*presenter, set, [=](std::optional<DeleteBackupSetChoice> choice) {
    if (!guard) return;
    // Tests the page again because a message or notice may have been shown since the last test,
    // and `done` may refer to the page's members.
    auto finish = [guard, done] {
      if (guard && done) done();
    };
    if (!choice) {
      finish();
      return;
    }
    // A new try: the notice of an earlier one no longer holds.
    if (noticeGuard) noticeGuard->dismiss();
    const BackupSetCleanupOptions options{.wipeBackupData = choice->wipeBackupData,
                                          .deleteRunLogs = choice->deleteRunLogs,
                                          .deleteReportHistory = choice->deleteReportHistory};
    try {
      // A refusal arrives in one of two ways: thrown by this call and caught below, or handed to
      // the callback as `error`. Each handler calls finish() itself, so a new branch has to do so
      // too.
      bridge->state().removeBackupSetWithCleanup(
          setId, options,
          [guard, noticeGuard, presenter, setId, setName, finish](std::exception_ptr error,
                                                                 const BackupSetCleanupReport& report) {
            if (!guard) return;  // the page closed meanwhile: the removal ended, nobody is told
            if (error) {
              // The account's refusal is tested first; an error with neither flag set counts as a
              // failure on this machine.
              showRefusal(*presenter, noticeGuard.data(),
                          report.accountRefused ? DeleteRefusal::refusedByAccount
                          : report.refusedHere  ? DeleteRefusal::refusedHere
                                                : DeleteRefusal::failedHere,
                          setName, exceptionWhat(error), setId);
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
      showRefusal(*presenter, noticeGuard.data(), DeleteRefusal::refusedHere, setName, e.what(), setId);
      finish();
    }
  });
}

}  // namespace corvane::ui
