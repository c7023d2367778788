// The schedule texts, case by case as the pages show them.
#include <gtest/gtest.h>

#include "ui/helpers/schedule_text.h"

namespace corvane::ui {
namespace {

// Checks both ends and an index in the middle, so a shifted start or a swapped hour and half hour
// would show up.
TEST(ScheduleSlotsTest, FortyEightHalfHoursFromMidnight) {
  const QStringList& all = scheduleTimeSlots();
  // An assertion that stops the test, because the lines below index into the list and would read
  // past its end if it were too short.
  ASSERT_EQ(all.size(), 48);
  EXPECT_EQ(all.first(), "00:00");
  EXPECT_EQ(all[1], "00:30");
  EXPECT_EQ(all[2], "01:00");
  EXPECT_EQ(all[19], "09:30");
  EXPECT_EQ(all.last(), "23:30");
}

// One held time and the text expected for it; both are plain literals, so a new case is a single
// entry in the list below.
struct SafeCase {
  const char* held;
  const char* shown;
};

class SafeScheduleTimeTest : public ::testing::TestWithParam<SafeCase> {};

// The held text is streamed into the failure message, since the parameter's index alone would not
// tell which input went wrong.
TEST_P(SafeScheduleTimeTest, ShowsTheNearestSlotByTheRule) {
  EXPECT_EQ(safeScheduleTime(QString::fromUtf8(GetParam().held)).toStdString(), GetParam().shown) << GetParam().held;
}

// The first four cases sit on the borders of the rounding: 10 and 15 minutes, then 44 and 45. The
// rest cover the wrap past midnight, padding of a one-digit hour, each half unreadable, and a
// wrong number of colons. "25:00" stays as it is because the hour is wrapped only when the minutes
// round up; "-1:50" does round up, and -1 + 1 gives 0.
INSTANTIATE_TEST_SUITE_P(Held, SafeScheduleTimeTest,
                         ::testing::Values(SafeCase{"02:10", "02:00"}, SafeCase{"02:15", "02:30"},
                                           SafeCase{"02:44", "02:30"}, SafeCase{"02:45", "03:00"},
                                           SafeCase{"23:50", "00:00"}, SafeCase{"7:05", "07:00"},
                                           SafeCase{"noon", "02:00"}, SafeCase{"xx:30", "02:30"},
                                           SafeCase{"12:xx", "12:00"}, SafeCase{"", "02:00"},
                                           SafeCase{"1:2:3", "02:00"}, SafeCase{"25:00", "25:00"},
                                           SafeCase{"-1:50", "00:00"}, SafeCase{"00:00", "00:00"}));

// Joining the values and labels checks their order and number in one comparison, so adding or
// moving a choice has to be matched here.
TEST(ScheduleTypesTest, SixOfferedInOrderComparedWithoutCase) {
  const auto& c = scheduleTypeChoices();
  QStringList values, labels;
  for (const auto& t : c) {
    values << QLatin1String(t.value);
    labels << QLatin1String(t.label);
  }
  EXPECT_EQ(values.join(','), "manual,hourly,daily,weekly,biweekly,monthly");
  EXPECT_EQ(labels.join(','), "One Time,Hourly,Daily,Weekly,Bi-Weekly,Monthly");
  EXPECT_TRUE(isOfferedScheduleType("Weekly"));
  // Neither spelling of a one-time type is offered; the offered value labelled "One Time" is
  // "manual". "onetime" is still a type that the card pill knows.
  EXPECT_FALSE(isOfferedScheduleType("one_time"));
  EXPECT_FALSE(isOfferedScheduleType("onetime"));
}

TEST(ScheduleWordsTest, WeekdaysOrdinalsAndDates) {
  // Days 0 and 9 lie outside the week and are pulled to its nearest end, Monday and Sunday.
  EXPECT_EQ(weekdayShortName(0), "Mon");
  EXPECT_EQ(weekdayShortName(9), "Sun");
  EXPECT_EQ(weekdayName(3), "Wednesday");
  EXPECT_EQ(weekdayButtonText(7), "SUN");
  // 11, 12, 13 and 111 end in 1, 2 or 3 and still take "th", while 21, 22, 23 and 31 follow their
  // last digit. 0 has no special suffix and takes "th" too.
  for (auto [n, text] : std::vector<std::pair<int, const char*>>{
           {1, "1st"}, {2, "2nd"}, {3, "3rd"}, {4, "4th"}, {11, "11th"}, {12, "12th"}, {13, "13th"},
           {21, "21st"}, {22, "22nd"}, {23, "23rd"}, {31, "31st"}, {0, "0th"}, {111, "111th"}})
    EXPECT_EQ(ordinalText(n).toStdString(), text);
  EXPECT_EQ(isoDateText(QDate(2027, 3, 2)), "2027-03-02");
  EXPECT_EQ(longDateText(QDate(2026, 3, 6)), "Friday, Mar 6, 2026");
}

// The middle of December shows that the limit counts calendar years and not days: 2026 + 5 gives 1
// January 2031, little more than four years ahead.
TEST(ScheduleDatePickerTest, TodayToNewYearFiveYearsOnOpeningInside) {
  const QDate today(2026, 12, 15);
  auto r = oneTimeDateRange(today, std::nullopt);
  EXPECT_EQ(r.first, today);
  EXPECT_EQ(r.last, QDate(2031, 1, 1));
  EXPECT_EQ(r.initial, today);
  EXPECT_EQ(oneTimeDateRange(today, QDate(2027, 6, 1)).initial, QDate(2027, 6, 1));
  EXPECT_EQ(oneTimeDateRange(today, QDate(2025, 6, 1)).initial, today);  // a date already past
}

// Builds the fields for one case. The default time "09:10" is not a slot, so it tells the texts
// apart: the editor summary rounds it to "09:00", the others keep it. Pass std::nullopt for a set
// without a time; leaving the argument out means "09:10".
ScheduleFields fields(const char* type, std::optional<const char*> time = "09:10",
                      std::optional<std::int64_t> dow = std::nullopt, std::optional<std::int64_t> dom = std::nullopt,
                      std::optional<QDate> date = std::nullopt) {
  ScheduleFields f;
  f.type = QString::fromUtf8(type);
  if (time) f.time = QString::fromUtf8(*time);
  f.dayOfWeek = dow;
  f.dayOfMonth = dom;
  f.date = date;
  return f;
}

// Shared by the four suites below. Only the pill suite may leave the text empty; the other three
// dereference it without a check, so their cases must each give one, with "" for no summary.
struct TextCase {
  const char* what;
  ScheduleFields fields;
  std::optional<const char*> text;  // none: no pill
};

class ScheduleDetailPillTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ScheduleDetailPillTest, CardPill) {
  const auto pill = scheduleDetailPill(GetParam().fields);
  if (!GetParam().text) {
    // The pill is dereferenced only when the expectation fails, which is when it holds a value, so
    // the message can quote the unexpected text.
    EXPECT_FALSE(pill) << GetParam().what << ": " << pill->toStdString();
  } else {
    // Stops here when there is no pill, before the next line dereferences it.
    ASSERT_TRUE(pill) << GetParam().what;
    EXPECT_EQ(pill->toStdString(), *GetParam().text) << GetParam().what;
  }
}

// A one-digit month and day, so the expected "2026-04-01" also checks the zero padding.
const QDate kDate(2026, 4, 1);

// Covers the fallbacks as well as the plain types: a weekday outside the week is clamped, a
// missing day leaves "at 09:10", a missing time leaves the day alone. "Weekly" with a capital
// gives no pill because this function compares the type exactly.
INSTANTIATE_TEST_SUITE_P(
    Types, ScheduleDetailPillTest,
    ::testing::Values(TextCase{"manual", fields("manual"), "Manual"},
                      TextCase{"hourly", fields("hourly"), "Every hour"},
                      TextCase{"daily keeps the stored time", fields("daily", "02:10"), "at 02:10"},
                      TextCase{"daily without a time", fields("daily", std::nullopt), std::nullopt},
                      TextCase{"weekly", fields("weekly", "09:10", 3), "Wed at 09:10"},
                      TextCase{"weekly day 0", fields("weekly", "09:10", 0), "Mon at 09:10"},
                      TextCase{"weekly day 9", fields("weekly", "09:10", 9), "Sun at 09:10"},
                      TextCase{"weekly without a time", fields("weekly", std::nullopt, 2), "Tue"},
                      TextCase{"biweekly without a day", fields("biweekly"), "at 09:10"},
                      TextCase{"capital Weekly is no known type", fields("Weekly", "09:10", 2), std::nullopt},
                      TextCase{"monthly", fields("monthly", "09:10", std::nullopt, 15), "Day 15 at 09:10"},
                      TextCase{"monthly without a day", fields("monthly"), "at 09:10"},
                      TextCase{"onetime with a date", fields("onetime", "09:10", std::nullopt, std::nullopt, kDate),
                               "2026-04-01 at 09:10"},
                      TextCase{"onetime without a date", fields("onetime"), std::nullopt},
                      TextCase{"other", fields("fortnightly"), std::nullopt}));

class ScheduleSummaryTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ScheduleSummaryTest, EditorSummary) {
  EXPECT_EQ(scheduleSummary(GetParam().fields).toStdString(), *GetParam().text) << GetParam().what;
}

// The times here are rounded: 09:20 becomes 09:30, and 23:50 moves on to 00:00 with the day left
// alone. A day of the month is not clamped as a weekday is, so day 0 is printed as held.
INSTANTIATE_TEST_SUITE_P(
    Types, ScheduleSummaryTest,
    ::testing::Values(
        TextCase{"hourly", fields("hourly"), "Backup runs every hour automatically"},
        TextCase{"daily rounds the time", fields("daily", "02:10"), "Backup scheduled daily at 02:00"},
        TextCase{"daily without a time", fields("daily", std::nullopt), "Backup scheduled daily at 02:00"},
        TextCase{"weekly", fields("weekly", "09:10", 5), "Backup scheduled every Friday at 09:00"},
        TextCase{"capital Weekly", fields("Weekly", "09:10", 5), "Backup scheduled every Friday at 09:00"},
        TextCase{"biweekly", fields("biweekly", "09:20", 7), "Backup scheduled every other Sunday at 09:30"},
        TextCase{"monthly day 0 as held", fields("monthly", "23:50", std::nullopt, 0),
                 "Backup scheduled on day 0 of each month at 00:00"},
        TextCase{"manual without a date", fields("manual"), "Pick a date and time for this one-time backup"},
        TextCase{"manual with a date", fields("manual", "09:10", std::nullopt, std::nullopt, kDate),
                 "One-time backup on 2026-04-01 at 09:00"},
        TextCase{"other", fields("one_time"), ""}));

class ScheduleRowSummaryTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ScheduleRowSummaryTest, SchedulePageSummary) {
  EXPECT_EQ(scheduleRowSummary(GetParam().fields).toStdString(), *GetParam().text) << GetParam().what;
}

// Times stay as stored here, and "WEEKLY" is accepted because the type is lower-cased first.
// Without a time, a monthly schedule shows 02:00, but a dated one-time run ends after the date.
INSTANTIATE_TEST_SUITE_P(
    Types, ScheduleRowSummaryTest,
    ::testing::Values(
        TextCase{"hourly", fields("hourly"), "Runs every hour automatically"},
        TextCase{"daily names the stored time", fields("daily", "02:10"), "Runs every day at 02:10"},
        TextCase{"weekly", fields("WEEKLY", "09:10", 1), "Runs every Monday at 09:10"},
        TextCase{"biweekly", fields("biweekly", "09:10", 4), "Runs every other Thursday at 09:10"},
        TextCase{"monthly 31 without a time", fields("monthly", std::nullopt, std::nullopt, 31),
                 "Runs on the 31st of each month at 02:00"},
        TextCase{"monthly 22", fields("monthly", "01:00", std::nullopt, 22), "Runs on the 22nd of each month at 01:00"},
        TextCase{"manual without a date", fields("manual"), "Pick a date and time to schedule this backup"},
        TextCase{"manual, date, no time", fields("manual", std::nullopt, std::nullopt, std::nullopt, QDate(2026, 3, 6)),
                 "Scheduled for Friday, Mar 6, 2026"},
        TextCase{"manual, date and time", fields("manual", "09:10", std::nullopt, std::nullopt, QDate(2026, 3, 6)),
                 "Scheduled for Friday, Mar 6, 2026 at 09:10"},
        TextCase{"other", fields("one_time"), ""}));

class WizardScheduleSummaryTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(WizardScheduleSummaryTest, WizardBanner) {
  EXPECT_EQ(wizardScheduleSummary(GetParam().fields).toStdString(), *GetParam().text) << GetParam().what;
}

// Day 9 reads "Mon" here but "Sun" in the pill, and an unset day also counts as Monday. The last
// case shows the exact comparison: "Weekly" matches no type, so the type text itself comes back.
INSTANTIATE_TEST_SUITE_P(
    Types, WizardScheduleSummaryTest,
    ::testing::Values(
        TextCase{"manual", fields("manual"), "Manual — run only when you click Backup Now"},
        TextCase{"once", fields("manual", "02:00", std::nullopt, std::nullopt, QDate(2027, 3, 2)),
                 "Once on 2027-03-02 at 02:00"},
        TextCase{"hourly", fields("hourly"), "Every hour"},
        TextCase{"daily", fields("daily", "02:10"), "Every day at 02:10"},
        TextCase{"weekly unset day", fields("weekly", "02:00"), "Every Mon at 02:00"},
        TextCase{"weekly day 9 reads Monday", fields("weekly", "02:00", 9), "Every Mon at 02:00"},
        TextCase{"biweekly", fields("biweekly", "02:00", 6), "Every other Sat at 02:00"},
        TextCase{"monthly", fields("monthly", "02:00"), "Day 1 of every month at 02:00"},
        TextCase{"anything else", fields("Weekly"), "Weekly"}));

// Follows a date from scheduleDateOf through a set and back out of scheduleFieldsOf, then does the
// same reading for a date written in UTC.
TEST(ScheduleFieldsTest, ReadsTheStoredFieldsAndTheDateAsWritten) {
  const IsoTime local = scheduleDateOf(QDate(2026, 4, 1));
  // No trailing "Z": the date is written as a local time, which is what makes scheduleFieldsOf
  // read its day in local time.
  EXPECT_EQ(local.toIsoString(), "2026-04-01T00:00:00.000");
  const BackupSet set({.id = "s",
                       .name = "n",
                       .scheduleType = "manual",
                       .scheduleTime = "9:00",
                       .scheduleDayOfWeek = 3,
                       .scheduleDate = local});
  const ScheduleFields f = scheduleFieldsOf(set);
  EXPECT_EQ(f.type, "manual");
  // The hour is not padded, which shows that the time is copied as stored and not passed through
  // safeScheduleTime.
  EXPECT_EQ(f.time, QString("9:00"));
  EXPECT_EQ(f.dayOfWeek, 3);
  EXPECT_FALSE(f.dayOfMonth);
  EXPECT_EQ(f.date, QDate(2026, 4, 1));
  // Midnight UTC is still 31 March on a machine whose zone is behind UTC, so there this case
  // passes only if the day is read in UTC.
  const BackupSet utc({.id = "u", .name = "n", .scheduleDate = IsoTime::parse("2026-04-01T00:00:00Z")});
  EXPECT_EQ(scheduleFieldsOf(utc).date, QDate(2026, 4, 1));
}

}  // namespace
}  // namespace corvane::ui
