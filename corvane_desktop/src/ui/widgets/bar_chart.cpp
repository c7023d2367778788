/*
 * Paints a row of count bars and answers hovering with a tooltip. setEntries stores the data and
 * asks for a repaint. Painting and hit testing both take their positions from barWidth and kGap,
 * so the bar found under the pointer is the one drawn there. The geometry functions hold no state;
 * the widget keeps just the entries and the accent colour.
 */
#include "ui/widgets/bar_chart.h"

#include <QtGui/QHelpEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QToolTip>

#include <algorithm>

#include "ui/theme/app_theme.h"

namespace corvane::ui {

namespace bar_geometry {

double barWidth(double available, int n) {
  const int bars = std::max(n, 1);
  // 600 px and 11 bars give (600 - 40) / 11, about 50.9 px. At the 2-px floor the row can outgrow
  // the room: 31 bars need 31 × 2 + 30 × 4 = 182 px even when 100 are available.
  const double width = (available - kGap * (bars - 1)) / bars;
  return std::clamp(width, 2.0, 60.0);
}

double barHeight(std::int64_t count, std::int64_t max) {
  // Also keeps the division below from meeting a zero.
  if (max < 1) return 2.0;
  return static_cast<double>(std::max<std::int64_t>(count, 0)) / static_cast<double>(max) * kMaxBarHeight;
}

std::optional<int> barAt(double x, double available, int n) {
  // A negative x must go here: -1 / 64 truncates to 0 and would hit the first bar.
  if (n < 1 || x < 0) return std::nullopt;
  const double width = barWidth(available, n);
  const double pitch = width + kGap;
  const int index = static_cast<int>(x / pitch);
  if (index >= n) return std::nullopt;
  if (x - index * pitch >= width) return std::nullopt;  // in the gap after the bar
  return index;
}

bool showsLabels(int n) { return n <= kLabelLimit; }

QString label(const QString& date) { return date.size() >= 10 ? date.mid(5) : date; }

QString tooltip(const BarEntry& entry) {
  return QStringLiteral("%1: %2 backup%3").arg(entry.date).arg(entry.count).arg(entry.count == 1 ? "" : "s");
}

}  // namespace bar_geometry

namespace {
constexpr int kLabelHeight = 18;
}

BarChart::BarChart(QWidget* parent) : QWidget(parent), accent_(AppTheme::brand()) {
  setMouseTracking(true);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setMinimumHeight(bar_geometry::kChartHeight);
  setAccessibleName(QStringLiteral("Daily activity chart"));
}

void BarChart::setEntries(std::vector<BarEntry> entries) {
  entries_ = std::move(entries);
  QStringList description;
  // The bars are painted, not widgets, so assistive tools get their texts through the description.
  for (const auto& e : entries_) description << bar_geometry::tooltip(e);
  setAccessibleDescription(description.join(QStringLiteral("; ")));
  update();
}

void BarChart::setAccent(const QColor& colour) {
  accent_ = colour;
  update();
}

std::int64_t BarChart::maxCount() const {
  // Starting from 0 makes an empty list give 0, the value that selects the floor in barHeight.
  std::int64_t max = 0;
  for (const auto& e : entries_) max = std::max(max, e.count);
  return max;
}

QSize BarChart::sizeHint() const { return {400, bar_geometry::kChartHeight}; }
QSize BarChart::minimumSizeHint() const { return {60, bar_geometry::kChartHeight}; }

bool BarChart::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const auto index = bar_geometry::barAt(help->pos().x(), width(), static_cast<int>(entries_.size()));
    if (index) {
      QToolTip::showText(help->globalPos(), bar_geometry::tooltip(entries_[*index]), this);
    } else {
      QToolTip::hideText();
      // Ignoring the event lets Qt offer it to the parent widget, which may have a tooltip of its
      // own.
      event->ignore();
    }
    return true;
  }
  return QWidget::event(event);
}

void BarChart::paintEvent(QPaintEvent*) {
  if (entries_.empty()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const int n = static_cast<int>(entries_.size());
  const double width = bar_geometry::barWidth(this->width(), n);
  // With labels the base lies at 130 - 18 - 2 = 110, without them at 126; both leave room for a
  // 100-px bar.
  const bool labels = bar_geometry::showsLabels(n);
  // The base line: the bars stand on it, the labels hang under it.
  const double base = labels ? bar_geometry::kChartHeight - kLabelHeight - 2 : bar_geometry::kChartHeight - 4;
  const std::int64_t max = maxCount();
  QColor pale = AppTheme::border();
  p.setPen(Qt::NoPen);
  for (int i = 0; i < n; ++i) {
    const double x = i * (width + bar_geometry::kGap);
    const double h = bar_geometry::barHeight(entries_[i].count, max);
    // A zero beside larger counts is skipped here, so the pale brush shows only when no count
    // reaches 1.
    if (h <= 0) continue;
    p.setBrush(entries_[i].count >= 1 ? accent_ : pale);
    QPainterPath path;
    const double radius = std::min(3.0, width / 2);
    path.addRoundedRect(QRectF(x, base - h, width, h), radius, std::min(radius, h / 2));
    p.drawPath(path);
  }
  p.setPen(AppTheme::border());
  // The line ends at the last bar's right edge: 7 bars of 60 px give 7 × 64 - 4 = 444.
  p.drawLine(QPointF(0, base + 0.5), QPointF(n * (width + bar_geometry::kGap) - bar_geometry::kGap, base + 0.5));
  if (!labels) return;
  p.setFont(AppTheme::font(11));
  p.setPen(AppTheme::muted());
  for (int i = 0; i < n; ++i) {
    const double x = i * (width + bar_geometry::kGap);
    const QRectF cell(x, base + 3, width, kLabelHeight);
    // The metrics follow the font set above, so the font must be set before the text is shortened
    // to its bar's width.
    const QString text = p.fontMetrics().elidedText(bar_geometry::label(entries_[i].date), Qt::ElideRight,
                                                    static_cast<int>(width));
    p.drawText(cell, Qt::AlignHCenter | Qt::AlignTop, text);
  }
}

}  // namespace corvane::ui
