#pragma once
// The rules of the Reports tab that a test reads without a widget: when a
// report is listed (its completion time within the local days of the range,
// its status, its set name), the presets and how a range matches them, the
// texts of the summary line, the rows and the detail, the "Archived" tag,
// and the messages of a resend. Times with a zone designator are instants
// shown in local time; times without one are local already. Pure
// functions; any thread (QDateTime's local zone is the process's).
#include <QtCore/QDateTime>
#include <QtGui/QColor>

#include <optional>
#include <vector>

#include "models/backup_set.h"
#include "models/json_reading.h"
#include "ui/platform/presenter.h"

namespace corvane::ui {

struct DateRange;

// The most reports one load asks for.
inline constexpr int kReportLimit = 500;
// The status filter values, in chip order, and the chip texts.
inline constexpr const char* kStatusFilters[] = {"all", "success", "warning", "failed"};

// A range of local date-times; only its days count for the filter.
struct ReportRange {
  QDateTime start;
  QDateTime end;
};

// An ISO-8601 date-time as local time, or none when it does not parse.
std::optional<QDateTime> parseReportTime(const QString& text);
// `completed_at` of a report, parsed.
std::optional<QDateTime> completedAt(const Json& report);

// now − 30 days .. now.
ReportRange defaultRange(const QDateTime& now);
// now − days .. now, same clock time.
ReportRange presetRange(int days, const QDateTime& now);
// The picked days, each at local midnight.
ReportRange rangeOfDays(const DateRange& days);
// The days of a range for the picker.
DateRange daysOfRange(const ReportRange& range);
// The whole days between end and start (truncated); a preset is selected
// when this equals its days.
int wholeDays(const ReportRange& range);

// What the filter reads of a report, taken once per load: the parsed
// completion time, the status and the lower-cased set name.
struct ReportKey {
  std::optional<QDateTime> completed;
  std::optional<QString> status;
  QString lowerName;
};
ReportKey reportKey(const Json& report);
bool keyListed(const ReportKey& key, const ReportRange& range, const QString& statusFilter, const QString& search);

// Listed when completed_at parses, falls within [local midnight of the
// start's day, 23:59:59 of the end's day], the status filter is "all" or
// equals `status`, and the lower-cased set name contains the lower-cased
// search text.
bool reportListed(const Json& report, const ReportRange& range, const QString& statusFilter, const QString& search);
// "<n> report<s> between <start> and <end>", with " (showing the newest
// 500)" when the load came back full, so a cut-off list says so.
QString summaryText(std::size_t listed, const ReportRange& range, bool capped);
// "No notification emails configured" or "<n> notification email<s>".
QString notificationText(std::size_t count);
// The second line of the empty list card.
QString emptyHint(bool nothingLoaded);
// "<start short date>  →  <end short date>".
QString rangeBoxText(const ReportRange& range);

// The report's status, "success" when missing.
QString reportStatus(const Json& report);
// Green for "success", amber for "warning", red for anything else.
QColor statusDotColour(const QString& status);
// The row's completion time in local time, "YYYY-MM-DD HH:MM".
QString rowCompleted(const Json& report);
// "<destination label> · <completed>", completed in local time as
// "YYYY-MM-DD HH:MM:SS" or "—" when it does not parse.
QString detailSubtitle(const Json& report);
// New, Modified, Same, ... for the file log; other values unchanged.
QString fileStatusLabel(const QString& status);
// A set id is present and no set of this machine has it.
bool isArchived(const Json& report, const std::vector<BackupSet>& sets);

struct SendOutcome {
  QString text;
  MessageKind kind;
};
// "Resend to all": green "Report sent to <n> recipient(s)" or amber "Sent
// to <n> recipient(s); <f> failed", from data.recipients and data.failures.
SendOutcome quickResendOutcome(const Json& response);
SendOutcome quickResendFailure(const QString& errorText);

}  // namespace corvane::ui
