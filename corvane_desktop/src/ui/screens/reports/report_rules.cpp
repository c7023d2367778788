/*
 * Decides which backup reports the Reports list shows and writes the texts and colours around
 * them. Text from the report JSON becomes a local QDateTime in parseReportTime; completedAt
 * applies that to a report, reportKey stores the result beside the status and lower-cased name,
 * and keyListed tests that key against range, status and search. Ranges come from presets or
 * picked days, and wholeDays leads back from a range to a preset. The functions keep no state
 * between calls, so they can be called in any order.
 */
#include "ui/screens/reports/report_rules.h"

#include <QtCore/QTimeZone>

#include <algorithm>

#include "ui/helpers/formats.h"
#include "ui/screens/reports/report_json.h"
#include "ui/widgets/date_range_picker.h"

namespace corvane::ui {

namespace {
constexpr qint64 kDay = 86400;

// Looks only behind the 'T' or space, because the hyphens of the date would otherwise pass for a
// negative offset. In "2026-01-01T10:00:00-05:00" the part searched is "10:00:00-05:00", whose '-'
// makes it zoned; a bare date has no time part and is never zoned.
bool hasZoneDesignator(const QString& text) {
  const int t = text.indexOf(QLatin1Char('T')) >= 0 ? text.indexOf(QLatin1Char('T')) : text.indexOf(QLatin1Char(' '));
  if (t < 0) return false;
  const QString time = text.mid(t + 1);
  return time.endsWith(QLatin1Char('Z'), Qt::CaseInsensitive) || time.contains(QLatin1Char('+')) ||
         time.contains(QLatin1Char('-'));
}
}  // namespace

std::optional<QDateTime> parseReportTime(const QString& raw) {
  QString text = raw.trimmed();
  if (text.isEmpty()) return std::nullopt;
  // Index 10 is the place right after "yyyy-MM-dd", so a database-style space becomes the ISO
  // separator before parsing.
  if (text.size() > 10 && text[10] == QLatin1Char(' ')) text[10] = QLatin1Char('T');
  // Fractions beyond milliseconds (the backend writes microseconds) are cut
  // to three digits, which is all QDateTime keeps.
  const int dot = text.indexOf(QLatin1Char('.'), 19);
  // Only a dot directly after the seconds (index 19) starts a fraction. For
  // "2026-01-01T10:00:00.123456Z" end stops at 26 and three characters are removed from index 23,
  // leaving ".123Z" with the designator intact.
  if (dot == 19) {
    int end = dot + 1;
    while (end < text.size() && text[end].isDigit()) ++end;
    if (end - dot - 1 > 3) text.remove(dot + 4, end - dot - 4);
  }
  const bool zoned = hasZoneDesignator(text);
  QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
  // A text that fails as a date-time may still be readable as a date, which then stands for its
  // midnight; only if both fail is there no result.
  if (!parsed.isValid()) {
    const QDate day = QDate::fromString(text, Qt::ISODate);
    if (!day.isValid()) return std::nullopt;
    parsed = QDateTime(day, QTime(0, 0));
  }
  if (!zoned) {
    // No designator: the clock fields are local time.
    return QDateTime(parsed.date(), parsed.time());
  }
  // The conversion can move the day: 23:30Z is 01:30 on the next day in a zone two hours ahead,
  // and the filter goes by that local day.
  return parsed.toLocalTime();
}

std::optional<QDateTime> completedAt(const Json& report) {
  const auto text = optionalTextAt(report, "completed_at");
  if (!text) return std::nullopt;
  return parseReportTime(*text);
}

ReportRange defaultRange(const QDateTime& now) { return presetRange(30, now); }

// Counts elapsed seconds in the same 86400-second unit that wholeDays divides by, so a preset of
// 30 gives exactly 30 back even across a clock change.
ReportRange presetRange(int days, const QDateTime& now) { return {now.addSecs(-days * kDay), now}; }

ReportRange rangeOfDays(const DateRange& days) {
  return {QDateTime(days.start, QTime(0, 0)), QDateTime(days.end, QTime(0, 0))};
}

DateRange daysOfRange(const ReportRange& range) { return {range.start.date(), range.end.date()}; }

int wholeDays(const ReportRange& range) { return static_cast<int>(range.start.secsTo(range.end) / kDay); }

ReportKey reportKey(const Json& report) {
  return {completedAt(report), optionalTextAt(report, "status"), textAt(report, "backup_set_name").toLower()};
}

// Both bounds widen to whole days: a range starting on 2 March at 15:00 still lists a report
// completed at 09:00 that day. A report without a readable time is never listed, and one without a
// status is listed only under "all".
bool keyListed(const ReportKey& key, const ReportRange& range, const QString& statusFilter, const QString& search) {
  if (!key.completed) return false;
  const QDateTime first(range.start.date(), QTime(0, 0));
  const QDateTime last(range.end.date(), QTime(23, 59, 59));
  if (*key.completed < first || *key.completed > last) return false;
  if (statusFilter != QLatin1String("all") && (!key.status || *key.status != statusFilter)) return false;
  return search.isEmpty() || key.lowerName.contains(search.toLower());
}

bool reportListed(const Json& report, const ReportRange& range, const QString& statusFilter, const QString& search) {
  return keyListed(reportKey(report), range, statusFilter, search);
}

// The capped flag describes the load, not the listed count: with 500 reports loaded and 12 passing
// the filter, the text counts 12 and still ends with the note about the newest 500.
QString summaryText(std::size_t listed, const ReportRange& range, bool capped) {
  QString text = QStringLiteral("%1 report%2 between %3 and %4")
                     .arg(listed)
                     .arg(listed == 1 ? "" : "s")
                     .arg(formatShortDate(range.start.date()), formatShortDate(range.end.date()));
  if (capped) text += QStringLiteral(" (showing the newest %1)").arg(kReportLimit);
  return text;
}

QString notificationText(std::size_t count) {
  if (count == 0) return QStringLiteral("No notification emails configured");
  return QStringLiteral("%1 notification email%2").arg(count).arg(count == 1 ? "" : "s");
}

QString emptyHint(bool nothingLoaded) {
  return nothingLoaded ? QStringLiteral("Run a backup and your reports will appear here.")
                       : QStringLiteral("Try expanding the date range or clearing filters.");
}

QString rangeBoxText(const ReportRange& range) {
  return formatShortDate(range.start.date()) + QStringLiteral("  →  ") + formatShortDate(range.end.date());
}

QString reportStatus(const Json& report) { return textAt(report, "status", QStringLiteral("success")); }

QColor statusDotColour(const QString& status) {
  if (status == QLatin1String("success")) return QColor(0x22, 0xC5, 0x5E);
  if (status == QLatin1String("warning")) return QColor(0xF5, 0x9E, 0x0B);
  return QColor(0xEF, 0x44, 0x44);
}

QString rowCompleted(const Json& report) {
  const auto when = completedAt(report);
  return when ? when->toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QString();
}

QString detailSubtitle(const Json& report) {
  const auto when = completedAt(report);
  return textAt(report, "destination_label") + QStringLiteral(" · ") +
         (when ? when->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QStringLiteral("—"));
}

QString fileStatusLabel(const QString& status) {
  static const std::pair<const char*, const char*> labels[] = {
      {"new", "New"},         {"modified", "Modified"}, {"unchanged", "Same"}, {"deleted", "Deleted"},
      {"moved", "Moved"},     {"skipped", "Skipped"},   {"failed", "Failed"},
  };
  for (const auto& [key, label] : labels) {
    if (status == QLatin1String(key)) return QString::fromLatin1(label);
  }
  return status;
}

// A report without a set id is never archived, while an empty set list makes each report that has
// an id archived.
bool isArchived(const Json& report, const std::vector<BackupSet>& sets) {
  const auto id = optionalTextAt(report, "backup_set_id");
  if (!id) return false;
  const std::string wanted = id->toStdString();
  return std::none_of(sets.begin(), sets.end(), [&](const BackupSet& s) { return s.id() == wanted; });
}

SendOutcome quickResendOutcome(const Json& response) {
  // Static, so the reference below stays valid when the response has no "data" object; that key is
  // tested before it is read because the const lookup requires it to exist.
  static const Json empty = Json::object();
  const Json& data = response.is_object() && response.contains("data") && response["data"].is_object()
                         ? response["data"]
                         : empty;
  const std::size_t sent = listAt(data, "recipients").size();
  const std::size_t failed = listAt(data, "failures").size();
  if (failed == 0) return {QStringLiteral("Report sent to %1 recipient(s)").arg(sent), MessageKind::success};
  return {QStringLiteral("Sent to %1 recipient(s); %2 failed").arg(sent).arg(failed), MessageKind::warning};
}

SendOutcome quickResendFailure(const QString& errorText) {
  return {QStringLiteral("Failed to send: ") + errorText, MessageKind::error};
}

}  // namespace corvane::ui
