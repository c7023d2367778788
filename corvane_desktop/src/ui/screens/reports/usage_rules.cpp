/*
 * Turns the backend's usage answer and the clock into the values and texts the tab shows. The
 * answer first goes through usageReportOf; the figures, period line, top lists and chart entries
 * are then read from the report it returns. The anchors take a separate path: periodAnchors works
 * them out from the time, and slugOf gives the key by which a selection is sent and found again.
 * No state is kept between calls, and missing or malformed input leads to zeros, empty lists or a
 * dash.
 */
#include "ui/screens/reports/usage_rules.h"

#include <QtCore/QTimeZone>

#include <cmath>

#include "ui/helpers/formats.h"
#include "ui/screens/reports/report_json.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/formatting.h"

namespace corvane::ui {

namespace {

// The zone is given explicitly because QDateTime would otherwise take local time and the slug
// could fall on the day before.
QDateTime utcMidnight(const QDate& day) { return QDateTime(day, QTime(0, 0), Qt::UTC); }

// The date at the start of a date or date-time text, as written.
QDate writtenDate(const QString& text) {
  const QDate day = QDate::fromString(text.left(10), Qt::ISODate);
  if (!day.isValid()) return {};
  // Ten characters that form a date are not enough: what follows must be a time part, so
  // "2025-01-123" is refused rather than read as January 12.
  if (text.size() > 10 && text[10] != QLatin1Char('T') && text[10] != QLatin1Char(' ')) return {};
  return day;
}

}  // namespace

Json usageReportOf(const Json& data) {
  // A null or a list becomes an empty object, so callers can look up keys without checking the
  // kind.
  if (!data.is_object()) return Json::object();
  const auto it = data.find("report");
  if (it != data.end() && it->is_object()) return *it;
  return data;
}

// Qt numbers Monday 1 and Sunday 7, so a Monday goes back 0 days and a Sunday 6. The date is taken
// after the change to UTC, which may already be the next day.
QDateTime startOfWeek(const QDateTime& now) {
  const QDate today = now.toUTC().date();
  return utcMidnight(today.addDays(-(today.dayOfWeek() - 1)));
}

// Any period other than "monthly" is treated as weekly, as in anchorLabel and periodWord.
std::vector<PeriodAnchor> periodAnchors(const QString& period, const QDateTime& now) {
  std::vector<PeriodAnchor> anchors;
  if (period == QLatin1String("monthly")) {
    const QDate today = now.toUTC().date();
    const QDate first(today.year(), today.month(), 1);
    // Stepping from the 1st matters: from a 31st, addMonths would have to shorten the day in
    // shorter months.
    for (int i = 0; i < 8; ++i) anchors.push_back({utcMidnight(first.addMonths(-i)), i == 0});
  } else {
    const QDateTime week = startOfWeek(now);
    // UTC has no clock changes, so steps of 7 days stay at midnight.
    for (int i = 0; i < 8; ++i) anchors.push_back({week.addDays(-7 * i), i == 0});
  }
  return anchors;
}

QString slugOf(const PeriodAnchor& anchor) { return anchor.start.toUTC().date().toString(QStringLiteral("yyyy-MM-dd")); }

QString anchorLabel(const QString& period, const PeriodAnchor& anchor) {
  const QDate day = anchor.start.toUTC().date();
  if (period == QLatin1String("monthly")) return anchor.current ? QStringLiteral("This Month") : formatMonthYear(day);
  return anchor.current ? QStringLiteral("This Week") : QStringLiteral("Week of ") + formatMonthDay(day);
}

// A slug left over from the other kind of period usually matches no anchor and gives -1.
int highlightedAnchor(const std::vector<PeriodAnchor>& anchors, const QString& selectedSlug) {
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    if (selectedSlug.isEmpty() ? anchors[i].current : slugOf(anchors[i]) == selectedSlug) return static_cast<int>(i);
  }
  return -1;
}

int successRate(std::int64_t total, std::int64_t successful) {
  if (total < 1) return 0;
  return static_cast<int>(std::lround(static_cast<double>(successful) * 100.0 / static_cast<double>(total)));
}

QColor rateColour(std::int64_t failed) { return failed == 0 ? AppTheme::success() : AppTheme::warning(); }

// The fill keeps the exact fraction while the text is rounded: 1 of 8 fills 0.125 and reads "1
// (13%)".
StatusBarFigures statusBar(std::int64_t count, std::int64_t total) {
  const double fill = total < 1 ? 0.0 : static_cast<double>(count) / static_cast<double>(total);
  const int pct = total < 1 ? 0 : static_cast<int>(std::lround(fill * 100.0));
  return {fill, QStringLiteral("%1 (%2%)").arg(count).arg(pct)};
}

QString periodLine(const Json& report) {
  const QDate start = writtenDate(textAt(report, "period_start"));
  const QDate end = writtenDate(textAt(report, "period_end"));
  if (!start.isValid() || !end.isValid()) return QStringLiteral("—");
  return formatShortDate(start) + QStringLiteral("  →  ") + formatShortDate(end);
}

QString snapshotTitle(const QString& period) { return periodWord(period) + QStringLiteral(" Snapshot"); }

QString periodWord(const QString& period) {
  return period == QLatin1String("monthly") ? QStringLiteral("Monthly") : QStringLiteral("Weekly");
}

// Does not sort: the order is the backend's, and the cut simply keeps its first five.
std::vector<TopRow> topRows(const Json& list, bool sets) {
  std::vector<TopRow> rows;
  if (!list.is_array()) return rows;
  for (const Json& item : list) {
    if (rows.size() == 5) break;
    const std::int64_t backups = countAt(item, "backups");
    rows.push_back({textAt(item, "name", QStringLiteral("Unknown")), sets ? textAt(item, "deviceName") : QString(),
                    formatBytes(countAt(item, "bytes")),
                    QStringLiteral("%1 backup%2").arg(backups).arg(backups == 1 ? "" : "s")});
  }
  return rows;
}

// Not cut, unlike the top lists: a month of 31 days gives 31 bars.
std::vector<BarEntry> dailyEntries(const Json& list) {
  std::vector<BarEntry> entries;
  if (!list.is_array()) return entries;
  for (const Json& item : list) entries.push_back({textAt(item, "date"), countAt(item, "count")});
  return entries;
}

}  // namespace corvane::ui
