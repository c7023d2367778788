#pragma once
// The two send flows of the Reports page: each merges the notification
// addresses, opens the send dialog through the presenter, and on "Send
// Report" has the backend e-mail the copy, then shows the outcome at the
// bottom of the window. Nothing happens when the dialog closes without a
// result or the page is gone by then; once the backend call has started,
// its outcome is shown even when the page has been left. GUI thread.
#include <QtCore/QString>

#include "models/json_reading.h"
#include "ui/widgets/page_context.h"

class QObject;

namespace corvane::ui {

// A backup report: the page's loaded notification entries, the report's id
// and the picked recipients to resendBackupReport.
void sendBackupReport(PageContext& context, QObject* page, const Json& report, const Json& backendEntries);
// A usage report: fetches the notification entries first (a failure gives
// none), then sendUsageReport with the period, the recipients and the
// selected period's slug ("" for the current period), after "Generating PDF
// and sending…" for 2 seconds.
void sendUsageReport(PageContext& context, QObject* page, const QString& period, const Json& report,
                     const QString& slug);

}  // namespace corvane::ui
