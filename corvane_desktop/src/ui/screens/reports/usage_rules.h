#pragma once
// The rules of the Company Usage tab that a test reads without a widget:
// where the report sits in the backend's answer, the eight period anchors
// (weeks from Monday 00:00 UTC, months from the 1st 00:00 UTC) with their
// slugs and strip labels, the success rate and status bars, the period line,
// the two top lists cut to five, and the daily chart's entries. Pure; any
// thread.
#include <QtCore/QDateTime>
#include <QtGui/QColor>

#include <cstdint>
#include <vector>

#include "models/json_reading.h"
#include "ui/widgets/bar_chart.h"

namespace corvane::ui {

// The usage report in the answer of getUsageReport: the object under
// "report" when there is one, else the answer itself (the command line and
// the stand-in answer with the report's keys at the top).
Json usageReportOf(const Json& data);

struct PeriodAnchor {
  QDateTime start;  // 00:00 UTC on the period's first day
  bool current = false;
};

// 00:00 UTC of the Monday that begins the UTC week of `now`.
QDateTime startOfWeek(const QDateTime& now);
// Eight anchors, the current one first: weeks back from startOfWeek, or the
// first days of the current UTC month and the seven before it.
std::vector<PeriodAnchor> periodAnchors(const QString& period, const QDateTime& now);
// "YYYY-MM-DD" of the anchor's UTC date.
QString slugOf(const PeriodAnchor& anchor);
// "This Week" / "Week of <Mon> <D>", "This Month" / "<Mon> <YYYY>".
QString anchorLabel(const QString& period, const PeriodAnchor& anchor);
// The highlighted anchor's index: the one whose slug is the selected slug,
// or the current one when none is selected (-1 when the slug names none).
int highlightedAnchor(const std::vector<PeriodAnchor>& anchors, const QString& selectedSlug);

// 0 when total < 1, else successful × 100 / total rounded half away from zero.
int successRate(std::int64_t total, std::int64_t successful);
// Green without failures, amber with.
QColor rateColour(std::int64_t failed);

struct StatusBarFigures {
  double fill;
  QString text;  // "<count> (<pct>%)"
};
StatusBarFigures statusBar(std::int64_t count, std::int64_t total);

// "<start>  →  <end>" in short dates as written (no zone conversion), or
// "—" when either does not parse.
QString periodLine(const Json& report);
// "Weekly Snapshot" / "Monthly Snapshot".
QString snapshotTitle(const QString& period);
// "Weekly" / "Monthly".
QString periodWord(const QString& period);

struct TopRow {
  QString name;
  QString detail;  // the device of a set, "" when none
  QString bytes;
  QString backups;  // "<n> backup<s>"
};
// The first five of the list, in order.
std::vector<TopRow> topRows(const Json& list, bool sets);

std::vector<BarEntry> dailyEntries(const Json& list);

}  // namespace corvane::ui
