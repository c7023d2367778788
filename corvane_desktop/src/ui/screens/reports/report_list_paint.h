#pragma once
// What one row of the report list shows and where, without a widget: the
// texts of a report summary (name, "Archived", destination, completion time
// in local time, the file counts, uploaded bytes, e-mail state, status
// colour) and the column rectangles of a row, shared by the header and the
// painted rows; and the painting of the small count pills. Pure but for the
// painting; GUI thread for painting.
#include <QtCore/QRect>
#include <QtGui/QColor>
#include <QtGui/QFont>

#include <vector>

#include "models/json_reading.h"

class QPainter;

namespace corvane::ui {

struct Pill {
  QString text;
  QColor colour;
  bool operator==(const Pill&) const = default;
};

struct ReportRowTexts {
  QString name;          // "Unknown" without a set name
  bool archived = false;
  QString destination;
  QString completed;     // "YYYY-MM-DD HH:MM", local time
  std::vector<Pill> chips;  // "Total <n>" always, then New, Mod, Del, Fail above 0
  QString uploaded;
  bool emailed = false;
  QString status;        // "success" when missing
  QColor dot;
  QStringList chipTexts() const;
  QString emailTooltip() const { return emailed ? QStringLiteral("Email sent") : QStringLiteral("Not yet emailed"); }
  // One line for screen readers.
  QString spoken() const;
};

ReportRowTexts reportRowTexts(const Json& report, bool archived);

// The columns of a row (or of the header) of this size.
struct ReportColumns {
  QRect dot, name, completed, files, uploaded, email, send, more;
};
inline constexpr int kReportRowHeight = 56;
ReportColumns reportColumns(const QRect& row);

// Pills painted left to right from `origin` (their top left), 22 px high.
int pillsWidth(const std::vector<Pill>& pills, const QFont& font);
int paintPills(QPainter& painter, QPoint origin, const std::vector<Pill>& pills, const QFont& font);

}  // namespace corvane::ui
