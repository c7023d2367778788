// formatBytes and timeAgo at the edges the pages rely on.
#include <gtest/gtest.h>

#include "ui/theme/formatting.h"

namespace corvane::ui {
namespace {

// The pairs sit on both sides of a unit change: 1048575 is the last value shown in KB, hence
// "1024.0 KB", and 1048576 the first in MB.
TEST(FormatBytes, UnitsAndOneDecimalAtEveryEdge) {
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {-5, "0 B"},
      {0, "0 B"},
      {1, "1.0 B"},
      {1023, "1023.0 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776, "1.0 TB"},
      {1125899906842624, "1.0 PB"},
      {1152921504606846976, "1024.0 PB"},  // 1024 PB and more stay in PB
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatBytes(bytes), QString::fromUtf8(text)) << bytes;
}

// Each threshold is met from both sides, such as 59 and 60 seconds or 86399 and 86400. The last
// case crosses a year: 80 days before 20 March 2026 is 30 December 2025.
TEST(TimeAgo, StepsFromJustNowToTheDate) {
  const QDateTime now(QDate(2026, 3, 20), QTime(12, 0, 0), Qt::UTC);
  const std::vector<std::pair<qint64, const char*>> cases = {
      {-3600, "Just now"},  // a time in the future
      {0, "Just now"},
      {59, "Just now"},
      {60, "1m ago"},
      {59 * 60 + 59, "59m ago"},
      {3600, "1h ago"},
      {23 * 3600 + 3599, "23h ago"},
      {86400, "1d ago"},
      {7 * 86400 - 1, "6d ago"},
      {7 * 86400, "3/13/2026"},
      {80 * 86400, "12/30/2025"},
  };
  for (const auto& [secondsAgo, text] : cases) {
    // The offset is subtracted, so the case of -3600 lies one hour after now.
    EXPECT_EQ(timeAgo(now.addSecs(-secondsAgo), now), QString::fromUtf8(text)) << secondsAgo;
  }
  EXPECT_EQ(timeAgo(std::nullopt, now), QStringLiteral("Never"));
}

TEST(TimeAgo, ReadsALocalTimeAsWrittenWithoutZoneConversion) {
  const QDateTime now(QDate(2026, 3, 20), QTime(12, 0, 0), Qt::LocalTime);
  // The two specs differ on purpose: with a zone conversion the answer would depend on the zone of
  // the machine running the test.
  const QDateTime stored(QDate(2026, 3, 20), QTime(11, 0, 0), Qt::UTC);
  EXPECT_EQ(timeAgo(stored, now), QStringLiteral("1h ago"));
}

}  // namespace
}  // namespace corvane::ui
