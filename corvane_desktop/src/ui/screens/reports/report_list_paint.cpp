/*
 * Turns a report into the texts of its row, divides a row into columns and paints count pills. The
 * texts are worked out once by reportRowTexts() so that painting need not read JSON, and spoken()
 * joins the same texts for screen readers. The column rectangles follow from the row's rectangle
 * alone, so equal widths give equal columns.
 */
#include "ui/screens/reports/report_list_paint.h"

#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>

#include "ui/screens/reports/report_json.h"
#include "ui/screens/reports/report_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/formatting.h"

namespace corvane::ui {

namespace {

// Index i means the same count in both arrays and in chipColour(), so the three must change
// together.
const char* const kChipNames[] = {"Total", "New", "Mod", "Del", "Fail"};
const char* const kChipKeys[] = {"total_files", "files_new", "files_modified", "files_deleted", "files_failed"};

QColor chipColour(int i) {
  switch (i) {
    case 1: return AppTheme::success();
    case 2: return AppTheme::brand();
    case 3: return AppTheme::warning();
    case 4: return AppTheme::error();
    default: return AppTheme::muted();
  }
}

constexpr int kPillHeight = 22;
constexpr int kPillPadding = 9;
constexpr int kPillGap = 4;

// Column widths; the name takes what is left.
constexpr int kLeft = 16, kRight = 8, kGap = 10;
constexpr int kDot = 12, kCompleted = 120, kFiles = 336, kUploaded = 76, kEmail = 40, kActions = 104;

}  // namespace

QStringList ReportRowTexts::chipTexts() const {
  QStringList out;
  for (const Pill& p : chips) out << p.text;
  return out;
}

QString ReportRowTexts::spoken() const {
  // arg() with several strings fills the places in one pass, so a "%2" inside a set name is left
  // as it is.
  return QStringLiteral("%1%2, %3, completed %4, %5, uploaded %6, %7")
      .arg(name, archived ? QStringLiteral(" (archived)") : QString(), status, completed,
           chipTexts().join(QStringLiteral(", ")), uploaded, emailTooltip());
}

ReportRowTexts reportRowTexts(const Json& report, bool archived) {
  ReportRowTexts t;
  t.name = textAt(report, "backup_set_name", QStringLiteral("Unknown"));
  t.archived = archived;
  t.destination = textAt(report, "destination_label");
  t.completed = rowCompleted(report);
  for (int i = 0; i < 5; ++i) {
    const std::int64_t n = countAt(report, kChipKeys[i]);
    // The total shows even at 0, the others only above it: total 120, new 3 and failed 0 give
    // "Total 120" and "New 3".
    if (i == 0 || n > 0) t.chips.push_back({QStringLiteral("%1 %2").arg(QString::fromLatin1(kChipNames[i])).arg(n), chipColour(i)});
  }
  t.uploaded = formatBytes(countAt(report, "bytes_uploaded"));
  t.emailed = presentAt(report, "email_sent_at");
  t.status = reportStatus(report);
  t.dot = statusDotColour(t.status);
  return t;
}

ReportColumns reportColumns(const QRect& row) {
  ReportColumns c;
  const int top = row.top(), h = row.height();
  int x = row.left() + kLeft;
  // Cuts the next column off at x and moves x past it and the gap, so the calls must run from left
  // to right.
  auto take = [&](int w) {
    QRect r(x, top, w, h);
    x += w + kGap;
    return r;
  };
  c.dot = take(kDot);
  // Seven columns have six gaps, 748 px in all. A row 1000 px wide leaves 1000 - 16 - 8 - 748 =
  // 228 for the name; below 812 the name stays at 40.
  const int fixed = kDot + kCompleted + kFiles + kUploaded + kEmail + kActions + 6 * kGap;
  c.name = take(std::max(40, row.width() - kLeft - kRight - fixed));
  c.completed = take(kCompleted);
  c.files = take(kFiles);
  c.uploaded = take(kUploaded);
  c.email = take(kEmail);
  const QRect actions = take(kActions);
  c.send = QRect(actions.left(), top + (h - 30) / 2, 70, 30);
  // QRect::right() is the last pixel inside, so 27 less gives a 28 px button flush with the
  // column's right edge.
  c.more = QRect(actions.right() - 27, top + (h - 28) / 2, 28, 28);
  return c;
}

int pillsWidth(const std::vector<Pill>& pills, const QFont& font) {
  const QFontMetrics metrics(font);
  int width = 0;
  // The gap counts only before a second or later pill: texts of 30 and 40 px give 48 + 62 = 110.
  for (const Pill& p : pills) width += metrics.horizontalAdvance(p.text) + 2 * kPillPadding + (width > 0 ? kPillGap : 0);
  return width;
}

int paintPills(QPainter& painter, QPoint origin, const std::vector<Pill>& pills, const QFont& font) {
  painter.save();
  painter.setFont(font);
  painter.setRenderHint(QPainter::Antialiasing);
  const QFontMetrics metrics(font);
  int x = origin.x();
  for (const Pill& p : pills) {
    const int w = metrics.horizontalAdvance(p.text) + 2 * kPillPadding;
    QColor fill = p.colour;
    // 26 of 255 is about a tenth: a pale tint behind text in the full colour.
    fill.setAlpha(26);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(x, origin.y(), w, kPillHeight), kPillHeight / 2.0, kPillHeight / 2.0);
    painter.setPen(p.colour);
    painter.drawText(QRect(x, origin.y(), w, kPillHeight), Qt::AlignCenter, p.text);
    x += w + kPillGap;
  }
  painter.restore();
  // Includes the gap after the last pill, so it is 4 px more than pillsWidth() unless there are no
  // pills.
  return x - origin.x();
}

}  // namespace corvane::ui
