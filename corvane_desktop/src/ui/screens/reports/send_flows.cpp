/*
 * Joins the Reports page to the backend's two send calls. Each flow builds the notification
 * entries, puts up a SendDialog, and turns the picked recipients into one backend call whose
 * answer or error becomes a single message. Both go through ask(), which decides whether a dialog
 * result counts. The backup flow is handed its entries, while the usage flow fetches them first,
 * so its dialog opens only from the callback of that fetch.
 */
#include "ui/screens/reports/send_flows.h"

#include <QtCore/QPointer>

#include <memory>
#include <vector>

#include "ui/screens/reports/report_calls.h"
#include "ui/screens/reports/report_json.h"
#include "ui/screens/reports/send_dialog.h"
#include "ui/screens/reports/usage_rules.h"

namespace corvane::ui {

namespace {

std::vector<std::string> toStd(const std::vector<QString>& list) {
  std::vector<std::string> out;
  for (const QString& s : list) out.push_back(s.toStdString());
  return out;
}

void show(Presenter& presenter, const SendOutcome& outcome) { presenter.showMessage(outcome.text, outcome.kind); }

// Opens the dialog and hands its recipients on, unless it closed without
// them or the page is gone.
void ask(PageContext& context, QObject* page, SendDialog* dialog,
         std::function<void(const std::vector<QString>&)> onSend) {
  // The callback runs later, when the dialog or the page may already be destroyed. A QPointer
  // turns null in that case, so the callback can test both instead of touching a freed object.
  QPointer<SendDialog> asked(dialog);
  QPointer<QObject> alive(page);
  context.presenter.ask(dialog, [asked, alive, onSend = std::move(onSend)](int result) {
    if (result != QDialog::Accepted || !asked || !alive) return;
    const std::vector<QString> recipients = asked->result();
    if (!recipients.empty()) onSend(recipients);
  });
  // Tested again because nothing here keeps the dialog alive across the presenter's call.
  if (asked) asked->cancelOnClickOutside();
}

}  // namespace

void sendBackupReport(PageContext& context, QObject* page, const Json& report, const Json& backendEntries) {
  const auto entries = mergeNotificationEmails(backendEntries, context.bridge.state().settings().notificationEmails);
  auto* dialog = new SendDialog(SendDialogKind::backupReport, QStringLiteral("Send Backup Report"),
                                reportSummaryBox(report), entries);
  // Copied out now because the callbacks run after this function has returned, when the caller's
  // report may have been replaced.
  const std::string id = textAt(report, "id").toStdString();
  // The callbacks hold only this pointer, so the context must outlive both the dialog and the
  // backend call.
  PageContext* ctx = &context;
  ask(context, page, dialog, [ctx, id](const std::vector<QString>& recipients) {
    const std::size_t asked = recipients.size();
    // The second argument is the bridge and not the page, because the outcome goes to the
    // presenter and must appear even when the page has been left.
    callBackend(
        ctx->bridge, &ctx->bridge,
        [id, list = toStd(recipients)](BackupApiClient& api) { return api.resendBackupReport(id, list); },
        [ctx, asked](std::exception_ptr error, const Json& response) {
          show(ctx->presenter, error ? sendFailure(failureText(error)) : reportSendOutcome(response, asked));
        });
  });
}

void sendUsageReport(PageContext& context, QObject* page, const QString& period, const Json& report,
                     const QString& slug) {
  PageContext* ctx = &context;
  const QString start = textAt(report, "period_start");
  const QString end = textAt(report, "period_end");
  QPointer<QObject> alive(page);
  // Here the page is the second argument: without it there is no dialog to open and the answer has
  // no use.
  callBackend(
      context.bridge, page, [](BackupApiClient& api) { return api.listNotificationEmails(); },
      [ctx, alive, period, start, end, slug](std::exception_ptr error, const Json& listed) {
        // A failed fetch is not reported: the dialog offers the local addresses only.
        const Json backend = error ? Json::array() : listed;
        const auto entries = mergeNotificationEmails(backend, ctx->bridge.state().settings().notificationEmails);
        // Tested before the dialog is created, since the dialog gets no parent here and would
        // otherwise be made for a page that has gone.
        if (!alive) return;
        auto* dialog = new SendDialog(SendDialogKind::usageReport,
                                      QStringLiteral("Send ") + periodWord(period) + QStringLiteral(" Usage Report"),
                                      periodSummaryBox(start, end), entries);
        ask(*ctx, alive, dialog, [ctx, period, slug](const std::vector<QString>& recipients) {
          ctx->presenter.showMessage(QStringLiteral("Generating PDF and sending…"), MessageKind::neutral,
                                     std::chrono::seconds(2));
          // The number picked is kept for the outcome text, which needs it when some addresses
          // fail, as in "Sent to 2 of 3; 1 failed".
          const std::size_t asked = recipients.size();
          callBackend(
              ctx->bridge, &ctx->bridge,
              [p = period.toStdString(), list = toStd(recipients), s = slug.toStdString()](BackupApiClient& api) {
                return api.sendUsageReport(p, list, s);
              },
              [ctx, asked](std::exception_ptr failure, const Json& result) {
                show(ctx->presenter, failure ? sendFailure(failureText(failure)) : usageSendOutcome(result, asked));
              });
        });
      });
}

}  // namespace corvane::ui
