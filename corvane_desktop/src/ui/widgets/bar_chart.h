#pragma once
// BarChart: a row of vertical bars on one base line, painted with QPainter:
// one bar per entry, 4 px apart, each as wide as the room allows within 2 to
// 60 px, its height its count over the largest count times 100 px (every bar
// 2 px high when all counts are 0), in the accent colour from a count of 1
// and a pale one at 0. With ten entries or fewer a label row under the bars
// names each ("MM-DD" of a "YYYY-MM-DD" date); more entries have no labels.
// Hovering a bar shows its tooltip ("<date>: <n> backup<s>"). The geometry
// is pure functions below, so a test reads it without painting. GUI thread
// for the widget; the functions are pure.
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::ui {

struct BarEntry {
  QString date;        // as received; "" when missing
  std::int64_t count;  // 0 when missing
};

namespace bar_geometry {
inline constexpr int kGap = 4;
inline constexpr int kMaxBarHeight = 100;
inline constexpr int kChartHeight = 130;
inline constexpr int kLabelLimit = 10;
// (available − 4 × (n − 1)) / n, limited to 2..60; n < 1 counts as 1.
double barWidth(double available, int n);
// count / max × 100 when max ≥ 1; 2 when max is 0 (every bar at the floor).
double barHeight(std::int64_t count, std::int64_t max);
// The bar under x (left edge 0), or none between bars and past the last.
std::optional<int> barAt(double x, double available, int n);
// Whether the label row is shown (n ≤ 10).
bool showsLabels(int n);
// A label: the text from its sixth character on when it has 10 or more
// characters ("2025-01-06" -> "01-06"), else the whole text.
QString label(const QString& date);
// "<date>: <count> backup<s>".
QString tooltip(const BarEntry& entry);
}  // namespace bar_geometry

class BarChart : public QWidget {
  Q_OBJECT
 public:
  explicit BarChart(QWidget* parent = nullptr);
  void setEntries(std::vector<BarEntry> entries);
  const std::vector<BarEntry>& entries() const { return entries_; }
  void setAccent(const QColor& colour);
  std::int64_t maxCount() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<BarEntry> entries_;
  QColor accent_;
};

}  // namespace corvane::ui
