// Every example the pages' formats are given, in one table per kind.
#include <gtest/gtest.h>

#include <functional>

#include "ui/helpers/formats.h"

namespace corvane::ui {
namespace {

// One example. `format` is a callable, so the formatting runs inside the test and not while the
// table is built, and functions with different parameters fit the same table. `where` is printed
// on failure to tell which row broke.
struct FormatCase {
  const char* where;
  std::function<QString()> format;
  const char* expected;
};

// Holds no state; the three tables below are all instantiated on this one fixture and run through
// the same test body.
class FormatsTest : public ::testing::TestWithParam<FormatCase> {};

// Both sides are compared as UTF-8 bytes, which matters for the dash that stands for an empty
// duration.
TEST_P(FormatsTest, MatchesTheExample) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(c.format().toStdString(), c.expected) << c.where;
}

QString size(std::int64_t n, SizeStyle s) { return formatSize(n, s); }

// Rows sit on both sides of each threshold. 1,048,575 is still below 1 MiB, so KB is chosen, and
// 1023.999 then rounds to "1024.0 KB"; one byte more gives "1.0 MB". The three candidates add up
// to 1,003,000 bytes, about 979.5 KB, printed without decimals since it is 10 or more. 5LL << 50
// is 5 PiB, which stays at the last unit as 5120 TB. The LL suffix on the shifted values is needed
// because these shifts would overflow a 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FormatsTest,
    ::testing::Values(
        FormatCase{"files tab 1023", [] { return size(1023, SizeStyle::filesTab); }, "1023 B"},
        FormatCase{"files tab 1024", [] { return size(1024, SizeStyle::filesTab); }, "1.0 KB"},
        FormatCase{"files tab 1 MiB - 1", [] { return size(1048575, SizeStyle::filesTab); }, "1024.0 KB"},
        FormatCase{"files tab 1 MiB", [] { return size(1048576, SizeStyle::filesTab); }, "1.0 MB"},
        FormatCase{"files tab 1 GiB", [] { return size(1073741824, SizeStyle::filesTab); }, "1.00 GB"},
        FormatCase{"files tab 0", [] { return size(0, SizeStyle::filesTab); }, "0 B"},
        FormatCase{"restore wizard 1023", [] { return size(1023, SizeStyle::restoreWizard); }, "1023 B"},
        FormatCase{"restore wizard 1024", [] { return size(1024, SizeStyle::restoreWizard); }, "1.0 KB"},
        FormatCase{"restore wizard 1 GiB", [] { return size(1073741824, SizeStyle::restoreWizard); }, "1.00 GB"},
        FormatCase{"restore wizard 1 GiB - 1", [] { return size(1073741823, SizeStyle::restoreWizard); },
                   "1024.0 MB"},
        FormatCase{"ai wizard 1536", [] { return size(1536, SizeStyle::aiWizard); }, "1.5 KB"},
        FormatCase{"ai wizard 50 MiB", [] { return size(52428800, SizeStyle::aiWizard); }, "50 MB"},
        FormatCase{"ai wizard three candidates", [] { return size(1000 + 2000 + 1000000, SizeStyle::aiWizard); },
                   "979 KB"},
        FormatCase{"ai wizard below 1024", [] { return size(1000, SizeStyle::aiWizard); }, "1000 B"},
        FormatCase{"ai wizard stops at TB", [] { return size(5LL << 50, SizeStyle::aiWizard); }, "5120 TB"},
        FormatCase{"hyper-v wizard 1536", [] { return size(1536, SizeStyle::hypervWizard); }, "1.5 KB"},
        FormatCase{"hyper-v wizard 1 GiB", [] { return size(1073741824, SizeStyle::hypervWizard); }, "1.0 GB"},
        FormatCase{"bmr wizard used of C:", [] { return size(300000000000, SizeStyle::bmrWizard); }, "279.4 GB"},
        FormatCase{"bmr wizard size of C:", [] { return size(500000000000, SizeStyle::bmrWizard); }, "465.7 GB"},
        FormatCase{"sql restore 1 MiB", [] { return size(1048576, SizeStyle::sqlRestore); }, "1.0 MB"},
        FormatCase{"hyper-v restore 1 TiB", [] { return size(1LL << 40, SizeStyle::hypervRestore); }, "1024.0 GB"},
        FormatCase{"bmr restore 3 GiB", [] { return size(3LL << 30, SizeStyle::bmrRestore); }, "3.0 GB"},
        FormatCase{"bmr restore 1023", [] { return size(1023, SizeStyle::bmrRestore); }, "1023 B"}));

// The same 1024 threshold is checked for both rate styles, and 2,147,483,648 shows where they
// part: the restore wizard has no GB/s, so it reads 2048.0 MB/s. Durations cut off, never round:
// 59,999 ms stays at 59 sec. 5,430,000 ms is 5430 s, one hour with 1830 s left, which gives 30
// minutes and drops the last 30 s.
INSTANTIATE_TEST_SUITE_P(
    RatesAndDurations, FormatsTest,
    ::testing::Values(
        FormatCase{"files tab rate 1023", [] { return formatRate(1023, RateStyle::filesTab); }, "1023 B/s"},
        FormatCase{"files tab rate 1024", [] { return formatRate(1024, RateStyle::filesTab); }, "1.0 KB/s"},
        FormatCase{"files tab rate 1 GiB/s", [] { return formatRate(1073741824, RateStyle::filesTab); },
                   "1.00 GB/s"},
        FormatCase{"restore rate 1023", [] { return formatRate(1023, RateStyle::restoreWizard); }, "1023 B/s"},
        FormatCase{"restore rate 1024", [] { return formatRate(1024, RateStyle::restoreWizard); }, "1.0 KB/s"},
        FormatCase{"restore rate 1 MiB/s", [] { return formatRate(1048576, RateStyle::restoreWizard); }, "1.0 MB/s"},
        FormatCase{"restore rate has no GB/s", [] { return formatRate(2147483648, RateStyle::restoreWizard); },
                   "2048.0 MB/s"},
        FormatCase{"duration 0", [] { return formatDurationMs(0); }, "—"},
        FormatCase{"duration negative", [] { return formatDurationMs(-5); }, "—"},
        FormatCase{"duration 59,999", [] { return formatDurationMs(59999); }, "59 sec"},
        FormatCase{"duration 60,000", [] { return formatDurationMs(60000); }, "1m 0s"},
        FormatCase{"duration 3,599,999", [] { return formatDurationMs(3599999); }, "59m 59s"},
        FormatCase{"duration 3,600,000", [] { return formatDurationMs(3600000); }, "1h 0m"},
        FormatCase{"duration 5,430,000", [] { return formatDurationMs(5430000); }, "1h 30m"}));

// A moment in March 2026. It must be local time: formatLocalMinute converts to local time, so a
// UTC value would print a different hour depending on the machine's zone.
QDateTime at(int day, int h, int m) { return QDateTime(QDate(2026, 3, day), QTime(h, m), Qt::LocalTime); }

// The pause rows pass `now` themselves, so no result depends on the clock. In the 23:30 row the
// pause ends only an hour later, but on the next date, so the text switches from "today" to "Mar
// 6", and hour 0 reads as 12 AM. The noon row checks the other 12, which must be PM. The row a
// week on needs the minute padded to "07" while the hour stays a single digit.
INSTANTIATE_TEST_SUITE_P(
    PauseAndDates, FormatsTest,
    ::testing::Values(
        FormatCase{"paused an hour at 14:05", [] { return formatPauseUntil(at(5, 15, 5), at(5, 14, 5)); },
                   "today 3:05 PM"},
        FormatCase{"paused an hour at 23:30", [] { return formatPauseUntil(at(6, 0, 30), at(5, 23, 30)); },
                   "Mar 6, 12:30 AM"},
        FormatCase{"noon", [] { return formatPauseUntil(at(5, 12, 0), at(5, 8, 0)); }, "today 12:00 PM"},
        FormatCase{"a week on", [] { return formatPauseUntil(at(12, 9, 7), at(5, 9, 7)); }, "Mar 12, 9:07 AM"},
        FormatCase{"short date", [] { return formatShortDate(QDate(2025, 1, 5)); }, "Jan 5, 2025"},
        FormatCase{"short date December", [] { return formatShortDate(QDate(2024, 12, 31)); }, "Dec 31, 2024"},
        FormatCase{"month-day", [] { return formatMonthDay(QDate(2026, 2, 9)); }, "Feb 9"},
        FormatCase{"month-year", [] { return formatMonthYear(QDate(2025, 7, 1)); }, "Jul 2025"},
        FormatCase{"local minute", [] { return formatLocalMinute(at(5, 14, 7)); }, "2026-03-05 14:07"}));

}  // namespace
}  // namespace corvane::ui
