// The daily bar chart's geometry (bar width, height, which bar a position
// hits, labels) as pure functions, and the painted widget's tooltips and
// pictures with 7 and 31 bars.
#include <gtest/gtest.h>

#include <QtGui/QHelpEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QToolTip>

#include "ui/testkit/screenshot.h"
#include "ui/widgets/bar_chart.h"
#include "ui/widgets/date_range_picker.h"

namespace corvane::ui {
namespace {

using namespace bar_geometry;

TEST(BarGeometryTest, WidthSharesTheRoomBetweenTwoAndSixtyPixels) {
  struct Case {
    double available;
    int n;
    double width;
  };
  // With 31 bars the gaps alone take 120 px: 100 px leaves a negative share, raised to 2, while
  // 4000 px gives about 125, cut to 60.
  const Case cases[] = {
      {100, 1, 60},   {600, 1, 60},   {4000, 1, 60},                      // one bar: the ceiling
      {100, 7, (100 - 24) / 7.0},                                          // (100 − 24) / 7
      {600, 7, 60},   {4000, 7, 60},                                      // room to spare: the ceiling
      {100, 11, 5.4545454545}, {600, 11, 50.909090909}, {4000, 11, 60},   // (w − 40) / 11
      {100, 31, 2},   {600, 31, (600 - 120) / 31.0}, {4000, 31, 60},     // too narrow: the floor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.available << " px, " << c.n << " bars");
    // The tolerance is there for expected widths written as rounded decimals, such as
    // 5.4545454545.
    EXPECT_NEAR(barWidth(c.available, c.n), c.width, 1e-6);
  }
}

TEST(BarGeometryTest, HeightIsTheShareOfTheLargestCountWithAFloorWhenAllAreZero) {
  EXPECT_DOUBLE_EQ(barHeight(5, 5), 100);
  // Only a largest count of 0 brings the floor; here the largest is 5, so the plain share 0 / 5
  // applies.
  EXPECT_DOUBLE_EQ(barHeight(0, 5), 0) << "a zero among others has no height";
  EXPECT_DOUBLE_EQ(barHeight(1, 4), 25);
  EXPECT_DOUBLE_EQ(barHeight(0, 0), 2) << "every count 0: the 2-px floor";
}

TEST(BarGeometryTest, PositionsHitTheirBarAndMissTheGaps) {
  // 600 px, 7 bars of 60 px at a pitch of 64.
  EXPECT_EQ(barAt(0, 600, 7), 0);
  EXPECT_EQ(barAt(59.5, 600, 7), 0);
  // 61 / 64 truncates to bar 0, but the offset 61 is beyond its 60 px.
  EXPECT_EQ(barAt(61, 600, 7), std::nullopt) << "the gap after the first bar";
  EXPECT_EQ(barAt(64, 600, 7), 1);
  // x is 414: index 6, with an offset of 30 inside the bar.
  EXPECT_EQ(barAt(6 * 64 + 30, 600, 7), 6);
  EXPECT_EQ(barAt(7 * 64 + 1, 600, 7), std::nullopt) << "past the last bar";
  EXPECT_EQ(barAt(-1, 600, 7), std::nullopt);
  // 100 px, 31 bars at the 2-px floor: pitch 6, the bars run past the width.
  EXPECT_EQ(barAt(30 * 6 + 1, 100, 31), 30);
  // Index 0 with an offset of 5, past the 2-px bar and so in its gap.
  EXPECT_EQ(barAt(5, 100, 31), std::nullopt);
  // barWidth counts n = 0 as one bar, so barAt has to turn it away itself.
  EXPECT_EQ(barAt(10, 600, 0), std::nullopt);
  // 4000 px, 11 bars of 60 px.
  EXPECT_EQ(barAt(10 * 64 + 59, 4000, 11), 10);
  // x is 704, far inside the 4000 px: the room to the right of capped bars belongs to no bar.
  EXPECT_EQ(barAt(11 * 64, 4000, 11), std::nullopt);
}

TEST(BarGeometryTest, LabelsUpToTenBarsAndTheirTexts) {
  EXPECT_TRUE(showsLabels(1));
  EXPECT_TRUE(showsLabels(10));
  EXPECT_FALSE(showsLabels(11));
  EXPECT_FALSE(showsLabels(31));
  EXPECT_EQ(label("2025-01-06"), "01-06");
  // Only the front is cut off, so a time after the date stays in the label.
  EXPECT_EQ(label("2025-01-06T00:00:00Z"), "01-06T00:00:00Z");
  EXPECT_EQ(label("Mon"), "Mon");
  EXPECT_EQ(label(""), "");
  EXPECT_EQ(tooltip({"2025-01-06", 1}), "2025-01-06: 1 backup");
  EXPECT_EQ(tooltip({"2025-01-07", 0}), "2025-01-07: 0 backups");
  EXPECT_EQ(tooltip({"2025-01-08", 12}), "2025-01-08: 12 backups");
}

// Builds n consecutive January days, so n must stay within 31 for real dates. The counts are a
// fixed pattern from 0 to 8, which keeps the pictures the same from run to run: seed 5 over seven
// days gives 3, 8, 4, 0, 5, 1, 6, including one day without a bar.
std::vector<BarEntry> days(int n, int seed) {
  std::vector<BarEntry> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({QStringLiteral("2025-01-%1").arg(i + 1, 2, 10, QChar('0')), (i * seed + 3) % 9});
  }
  return out;
}

TEST(BarChartWidgetTest, TooltipFollowsThePointerAndPicturesShowLabelsOnlyForAWeek) {
  BarChart chart;
  chart.resize(600, kChartHeight);
  chart.setEntries(days(7, 5));
  chart.show();
  // The third bar starts at 2 × 64 = 128, so x = 138 lies 10 px inside it. The event is sent
  // directly, with no wait for a real pointer to rest.
  QHelpEvent onThird(QEvent::ToolTip, QPoint(2 * 64 + 10, 50), chart.mapToGlobal(QPoint(2 * 64 + 10, 50)));
  QApplication::sendEvent(&chart, &onThird);
  EXPECT_EQ(QToolTip::text(), tooltip(chart.entries()[2]));
  // The tooltip is global to the application, so it is taken down before the pictures are made.
  QToolTip::hideText();
  testing::shoot(&chart, QStringLiteral("bar_chart/week"), QSize(600, kChartHeight));
  chart.setEntries(days(31, 7));
  testing::shoot(&chart, QStringLiteral("bar_chart/month"), QSize(600, kChartHeight));
  // With a largest count of 0 every bar is drawn at the 2-px floor in the pale colour.
  chart.setEntries({{"2025-01-01", 0}, {"2025-01-02", 0}, {"2025-01-03", 0}});
  EXPECT_EQ(chart.maxCount(), 0);
  testing::shoot(&chart, QStringLiteral("bar_chart/all_zero"), QSize(600, kChartHeight));
}

TEST(DateRangePickerBoundsTest, PreselectionIsClampedIntoTheSelectableDays) {
  const QDate first(2020, 1, 1), last(2026, 3, 6);
  const auto inside = clampRange({QDate(2026, 2, 4), QDate(2026, 3, 5)}, first, last);
  EXPECT_EQ(inside.start, QDate(2026, 2, 4));
  EXPECT_EQ(inside.end, QDate(2026, 3, 5));
  const auto outside = clampRange({QDate(2019, 6, 1), QDate(2027, 1, 1)}, first, last);
  EXPECT_EQ(outside.start, first);
  EXPECT_EQ(outside.end, last);
  // A start after the end is expected to collapse onto the end day, not to swap the two.
  const auto backwards = clampRange({QDate(2026, 3, 1), QDate(2026, 2, 1)}, first, last);
  EXPECT_EQ(backwards.start, QDate(2026, 2, 1));
  EXPECT_EQ(backwards.end, QDate(2026, 2, 1));
}

}  // namespace
}  // namespace corvane::ui
