/*
 * Checks the due rule, slots, week numbers and keys against fixed moments, once in each of two
 * time zones. The fixture switches the process to the zone before a case and puts the old setting
 * back afterwards, so every wall-clock time must be built inside the test body. Most cases are
 * rows of a table holding a set, a moment and the expected answer. The last two tests take their
 * dates from the zone, because they look at the nights on which its clock jumps forward or back.
 */
#include "services/scheduling/due_rule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace corvane {
namespace {

// Each case runs in two time zones with summer time; `springForward` is the
// zone's day of the switch in 2026 (02:00 -> 03:00 local); at the end of
// summer time the zone's `repeatedHour` comes twice.
struct Zone {
  const char* tz;
  // The zones switch on different days, so tests around the jump read the day from here rather
  // than fix one date.
  int springForwardDay;  // in March 2026
  int fallBackMonth;     // 2026
  int fallBackDay;
  // The local hour shown twice: 2 where the clock goes from 03:00 back to 02:00, 1 where it goes
  // from 02:00 back to 01:00.
  int repeatedHour;
};

// TZ belongs to the whole process, so a case must leave it as it was found; otherwise later tests
// would read their local times in the wrong zone. Each change is followed by tzset, which makes
// the C library take up the new value.
class DueRule : public ::testing::TestWithParam<Zone> {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may no longer hold the old text after
    // setenv.
    oldTz_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TZ", GetParam().tz, 1);
    ::tzset();
  }
  void TearDown() override {
    // An absent TZ is kept apart from an empty one: the first must be unset again, not written
    // back as "".
    if (oldTz_) {
      ::setenv("TZ", oldTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // A local wall-clock time of the zone under test.
  static SystemTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // mktime decides whether summer time applies. In the repeated hour both answers fit, which is
    // why firstPassOfRepeatedHour exists.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }
  // The first pass of a repeated hour (still summer time) at `minute`.
  static SystemTime firstPassOfRepeatedHour(int minute) {
    const Zone& z = GetParam();
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = z.fallBackMonth - 1;
    tm.tm_mday = z.fallBackDay;
    tm.tm_hour = z.repeatedHour;
    tm.tm_min = minute;
    // Forces the summer-time reading, which is the earlier of the two. In Berlin 02:10 on 25
    // October 2026 becomes 00:10 UTC; the second 02:10 is 01:10 UTC.
    tm.tm_isdst = 1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }

  // Builds a set with only the schedule fields a case needs; arguments left out stay absent in the
  // set, which is itself a case for several rules. The id and name are fixed, as the due rule does
  // not read them.
  static BackupSet set(const std::string& type, std::optional<std::string> time = std::nullopt,
                       std::optional<SystemTime> lastRun = std::nullopt,
                       std::optional<std::int64_t> dayOfWeek = std::nullopt,
                       std::optional<std::int64_t> dayOfMonth = std::nullopt,
                       std::optional<IsoTime> date = std::nullopt) {
    return BackupSet({.id = "s",
                      .name = "n",
                      .scheduleType = type,
                      .scheduleTime = std::move(time),
                      .scheduleDayOfWeek = dayOfWeek,
                      .scheduleDayOfMonth = dayOfMonth,
                      .scheduleDate = date,
                      .lastRun = lastRun ? std::optional<IsoTime>(IsoTime::local(*lastRun)) : std::nullopt});
  }

 private:
  std::optional<std::string> oldTz_;
};

// Parsing keeps what it reads, even beyond the clock: "24:75" stays 24 and 75, and only slotAt
// turns such values into a real time.
TEST_P(DueRule, TimesOfDayAndPaddingFollowTheirReadingRules) {
  struct Case {
    std::optional<std::string> text;
    TimeOfDay expected;
  };
  // "0700" has no colon and so reads as midnight, not seven o'clock. In " 9:15" the leading space
  // spoils the hour but leaves the minute, giving 0:15.
  for (const Case& c : {Case{"7:5", {7, 5}}, Case{"0700", {0, 0}}, Case{std::nullopt, {0, 0}}, Case{"ab:30", {0, 30}},
                        Case{"+7:-5", {7, -5}}, Case{"1:2:3", {1, 2}}, Case{":", {0, 0}}, Case{"12:", {12, 0}},
                        Case{"24:75", {24, 75}}, Case{" 9:15", {0, 15}}}) {
    EXPECT_EQ(parseTime(c.text), c.expected) << c.text.value_or("<absent>");
  }
  EXPECT_EQ(pad2(7), "07");
  EXPECT_EQ(pad2(12), "12");
  EXPECT_EQ(pad2(0), "00");
  // Padding only adds characters; a longer number is never cut.
  EXPECT_EQ(pad2(123), "123");
}

// 2026 begins on a Thursday, so w = 4 and the week is (d + 3) / 7 rounded up. 7 March has d = 65,
// giving 68 / 7 and week 10; 31 December has d = 364, giving 367 / 7 and week 53. A year that
// begins on a Monday has w = 1, so its first day is week 0.
TEST_P(DueRule, WeekNumbersChangeBetweenMondayAndTuesdayAndStartAgainEachYear) {
  struct Case {
    SystemTime at;
    std::int64_t week;
  };
  for (const Case& c : {Case{local(2026, 1, 5, 12), 1}, Case{local(2026, 1, 12, 12), 2},
                        Case{local(2026, 1, 13, 12), 3}, Case{local(2026, 3, 7, 9, 15), 10},
                        Case{local(2024, 1, 1, 12), 0},        // 1 January a Monday
                        Case{local(2026, 1, 1, 0, 0, 1), 1},   // 1 January a Thursday
                        Case{local(2026, 12, 31, 23), 53}}) {
    EXPECT_EQ(weekNumber(c.at), c.week) << epochMillis(c.at);
  }
}

TEST_P(DueRule, SlotsCarryOutOfRangeTimesIntoTheNeighbouringDays) {
  // The hour of now does not matter, only its local date: all three slots are counted from 7
  // March.
  const SystemTime noon = local(2026, 3, 7, 12);
  EXPECT_EQ(slotAt(noon, {24, 0}), local(2026, 3, 8, 0));
  EXPECT_EQ(slotAt(noon, {9, 75}), local(2026, 3, 7, 10, 15));
  EXPECT_EQ(slotAt(noon, {-1, 0}), local(2026, 3, 6, 23));
}

TEST_P(DueRule, KeysNameTheSlotOfEachScheduleType) {
  const SystemTime at = local(2026, 3, 7, 9, 15);
  struct Case {
    BackupSet set;
    std::string key;
  };
  // A date in another month than the moment tested shows that the one-time key comes from the
  // set's date, not from now.
  const IsoTime april = IsoTime::local(local(2026, 4, 1));
  // "WEEKLY" and "Daily" check that case is ignored. "manual" takes the onetime form when it has a
  // date and names today when it has none; an unknown type gets the daily form.
  for (const Case& c : {Case{set("hourly"), "hourly:2026-03-07T09"}, Case{set("daily"), "daily:2026-03-07"},
                        Case{set("weekly"), "weekly:2026-W10"}, Case{set("WEEKLY"), "weekly:2026-W10"},
                        Case{set("biweekly"), "biweekly:2026-W10"}, Case{set("monthly"), "monthly:2026-03"},
                        Case{set("one_time", "9:00", std::nullopt, std::nullopt, std::nullopt, april),
                             "onetime:2026-04-01"},
                        Case{set("manual", "9:00", std::nullopt, std::nullopt, std::nullopt, april),
                             "onetime:2026-04-01"},
                        Case{set("manual"), "manual:2026-03-07"}, Case{set("fortnightly"), "daily:2026-03-07"},
                        Case{set("Daily"), "daily:2026-03-07"}}) {
    EXPECT_EQ(scheduleKeyFor(c.set, at), c.key) << c.set.scheduleType();
  }
  // A one-time date written in UTC names its UTC day.
  const IsoTime utcDate = *IsoTime::parse("2026-04-01T00:00:00Z");
  // In New York this instant is still 20:00 on 31 March, so a key built from local fields would
  // name the wrong day there.
  EXPECT_EQ(scheduleKeyFor(set("one_time", "1:00", std::nullopt, std::nullopt, std::nullopt, utcDate), at),
            "onetime:2026-04-01");
}

// 7 March 2026, the day of most rows, is a Saturday: the weekly rows with day 6 match it and the
// one with day 1 does not.
TEST_P(DueRule, TheDueTestFollowsEachScheduleType) {
  struct Case {
    const char* name;
    BackupSet set;
    SystemTime now;
    bool due;
  };
  // Later than yesterday's 9:00 slot but earlier than today's, so a daily set with this last run
  // has had yesterday's run and still owes today's.
  const SystemTime yesterday = local(2026, 3, 6, 9, 30);
  const IsoTime today = IsoTime::local(local(2026, 3, 7));
  const IsoTime tomorrow = IsoTime::local(local(2026, 3, 8));
  // Rows come in pairs around a limit: 8:59 and 9:00 for a slot, 59:59 and a full hour for hourly
  // sets, 4 minutes and 2 hours for a last run ahead of now. The 23:59 rows show that the slot
  // belongs to the current day: at midnight it moves to 23:59 of the new day, and the run of the
  // day before is no longer due. With "-1:00" the slot is 23:00 of the previous day, so it has
  // already passed at 00:30.
  const Case cases[] = {
      {"daily after its slot", set("daily", "9:00", yesterday), local(2026, 3, 7, 9, 15), true},
      {"daily before its slot", set("daily", "9:00", yesterday), local(2026, 3, 7, 8, 59), false},
      {"daily at its slot", set("daily", "9:00", yesterday), local(2026, 3, 7, 9, 0), true},
      {"Daily in capitals", set("Daily", "9:00", yesterday), local(2026, 3, 7, 9, 15), true},
      {"daily never run", set("daily", "9:00"), local(2026, 3, 7, 9, 15), true},
      {"daily without a time", set("daily", std::nullopt, yesterday), local(2026, 3, 7, 0, 1), true},
      {"daily run after today's slot", set("daily", "9:00", local(2026, 3, 7, 10)), local(2026, 3, 7, 11), false},
      {"daily 23:59 at 23:59", set("daily", "23:59", yesterday), local(2026, 3, 7, 23, 59), true},
      {"daily 23:59 a second before midnight", set("daily", "23:59", yesterday), local(2026, 3, 7, 23, 59, 59),
       true},
      {"daily 23:59 from midnight", set("daily", "23:59", yesterday), local(2026, 3, 8, 0, 0), false},
      // A last run dated ahead of now (a clock that was ahead, or one set
      // back) is no run in this slot; within a few minutes it is the run
      // that just ended.
      {"daily with a last run hours after now", set("daily", "9:00", local(2026, 3, 7, 12)), local(2026, 3, 7, 10),
       true},
      {"daily with a last run ten years ahead", set("daily", "9:00", local(2036, 3, 7, 12)), local(2026, 3, 7, 10),
       true},
      {"daily with a last run ahead, before its slot", set("daily", "9:00", local(2026, 3, 8, 12)),
       local(2026, 3, 7, 8), false},
      {"daily with a last run 4 minutes ahead", set("daily", "9:00", local(2026, 3, 7, 10, 4)),
       local(2026, 3, 7, 10), false},
      {"hourly with a last run a day ahead", set("hourly", std::nullopt, local(2026, 3, 8, 10)),
       local(2026, 3, 7, 10), true},
      {"hourly with a last run 4 minutes ahead", set("hourly", std::nullopt, local(2026, 3, 7, 10, 4)),
       local(2026, 3, 7, 10), false},
      {"weekly with a last run a week ahead", set("weekly", "9:00", local(2026, 3, 14, 9), 6),
       local(2026, 3, 7, 9, 15), true},
      {"daily slot 24:00 is tomorrow", set("daily", "24:00", yesterday), local(2026, 3, 7, 23), false},
      {"daily slot -1:00 is yesterday's 23:00", set("daily", "-1:00"), local(2026, 3, 7, 0, 30), true},
      {"hourly never run", set("hourly"), local(2026, 3, 7, 9), true},
      {"hourly 59:59 after", set("hourly", std::nullopt, local(2026, 3, 7, 10, 30)), local(2026, 3, 7, 11, 29, 59),
       false},
      {"hourly an hour after", set("hourly", std::nullopt, local(2026, 3, 7, 10, 30)), local(2026, 3, 7, 11, 30),
       true},
      {"hourly ignores its time", set("hourly", "23:00", local(2026, 3, 7, 8)), local(2026, 3, 7, 9, 0), true},
      {"hourly half an hour after its last run", set("hourly", std::nullopt, local(2026, 3, 7, 12)), local(2026, 3, 7, 12, 30),
       false},
      {"weekly on its day", set("weekly", "9:00", yesterday, 6), local(2026, 3, 7, 9, 15), true},
      {"weekly on another day", set("weekly", "9:00", yesterday, 1), local(2026, 3, 7, 9, 15), false},
      {"weekly without a day", set("weekly", "9:00", yesterday), local(2026, 3, 7, 9, 15), true},
      {"biweekly Monday in week 2", set("biweekly", "9:00", local(2026, 1, 1), 1), local(2026, 1, 12, 10), true},
      {"biweekly Monday in week 1", set("biweekly", "9:00", local(2026, 1, 1), 1), local(2026, 1, 5, 10), false},
      {"monthly without a day on the 1st", set("monthly", "9:00", local(2026, 2, 1, 10)), local(2026, 3, 1, 10),
       true},
      {"monthly without a day on the 2nd", set("monthly", "9:00", local(2026, 2, 1, 10)), local(2026, 3, 2, 10),
       false},
      {"monthly on its day", set("monthly", "9:00", yesterday, std::nullopt, 7), local(2026, 3, 7, 9, 15), true},
      {"monthly 31 in April", set("monthly", "9:00", std::nullopt, std::nullopt, 31), local(2026, 4, 30, 23), false},
      {"one-time today after its time", set("one_time", "9:00", std::nullopt, std::nullopt, std::nullopt, today),
       local(2026, 3, 7, 9, 15), true},
      {"one-time tomorrow", set("one_time", "9:00", std::nullopt, std::nullopt, std::nullopt, tomorrow),
       local(2026, 3, 7, 9, 15), false},
      {"one-time without a time", set("one_time", std::nullopt, std::nullopt, std::nullopt, std::nullopt, today),
       local(2026, 3, 7, 9, 15), false},
      {"one-time without a date", set("one_time", "9:00"), local(2026, 3, 7, 9, 15), false},
      {"one-time already run", set("one_time", "9:00", local(2026, 3, 7, 9, 5), std::nullopt, std::nullopt, today),
       local(2026, 3, 7, 9, 15), false},
      {"manual with a date and a time", set("manual", "9:00", std::nullopt, std::nullopt, std::nullopt, today),
       local(2026, 3, 7, 9, 15), true},
      {"manual without a date", set("manual", "9:00"), local(2026, 3, 7, 9, 15), false},
      {"an unknown type", set("fortnightly", "9:00"), local(2026, 3, 7, 9, 15), false},
  };
  // The row's name is printed on failure, and EXPECT lets the remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(isDue(c.set, c.now), c.due) << c.name;
}

TEST_P(DueRule, SummerTimeMovesSlotsWithTheWallClockAndHoursWithRealTime) {
  // Both zones switch on the 8th or later, so day - 1 is still a date in March.
  const int day = GetParam().springForwardDay;
  // A daily slot keeps its wall-clock time on the day of the switch.
  EXPECT_FALSE(isDue(set("daily", "9:00", local(2026, 3, day - 1, 9)), local(2026, 3, day, 8, 59)));
  // Only 23 real hours lie between these two nine o'clocks, yet the set is due: daily slots
  // compare with today's slot, not with a 24-hour interval.
  EXPECT_TRUE(isDue(set("daily", "9:00", local(2026, 3, day - 1, 9)), local(2026, 3, day, 9, 0)));
  // An hourly set counts real time: 01:30 to 03:29 is 59 minutes that night.
  const BackupSet hourly = set("hourly", std::nullopt, local(2026, 3, day, 1, 30));
  EXPECT_FALSE(isDue(hourly, local(2026, 3, day, 3, 29)));
  // Thirty minutes up to the jump and thirty after it make exactly one hour, which is enough
  // because the limit is inclusive.
  EXPECT_TRUE(isDue(hourly, local(2026, 3, day, 3, 30)));
  // The key follows the wall clock even though the due test counts real time, so that night has no
  // key for hour 02.
  EXPECT_EQ(scheduleKeyFor(hourly, local(2026, 3, day, 3, 30)), "hourly:2026-03-" + pad2(day) + "T03");
  // A slot in the skipped hour is reached once the clock has passed it.
  EXPECT_TRUE(isDue(set("daily", "2:30", local(2026, 3, day - 1, 9)), local(2026, 3, day, 3, 45)));
  // Summer dates keep their week numbers (1 July 2026, a Wednesday: week 27).
  EXPECT_EQ(weekNumber(local(2026, 7, 1, 12)), 27);
}

// The hour the end of summer time repeats is two slots of an hourly set:
// the set that ran in its first pass runs again in its second, under a key
// of its own (the first pass keeps the documented form).
TEST_P(DueRule, TheRepeatedHourAtTheEndOfSummerTimeGetsItsRun) {
  const Zone& z = GetParam();
  const SystemTime first = firstPassOfRepeatedHour(10);
  // One real hour later the clock shows the same time again, now in standard time.
  const SystemTime second = first + std::chrono::hours(1);
  const std::string hour = "hourly:2026-" + pad2(z.fallBackMonth) + "-" + pad2(z.fallBackDay) + "T" + pad2(z.repeatedHour);
  const BackupSet hourly = set("hourly", std::nullopt, first);
  // An hour before the first pass the clock showed the previous hour, so no suffix is added.
  EXPECT_EQ(scheduleKeyFor(hourly, first), hour);
  // 59 minutes of real time have passed, so the set is not due yet, whatever the wall clock shows.
  EXPECT_FALSE(isDue(hourly, second - std::chrono::minutes(1)));
  EXPECT_TRUE(isDue(hourly, second));
  // A slot is claimed by its key; if both passes shared one, the second run would count as already
  // done.
  EXPECT_NE(scheduleKeyFor(hourly, second), scheduleKeyFor(hourly, first));
  EXPECT_EQ(scheduleKeyFor(hourly, second), hour + " (repeated)");
  // The hours around it keep their keys.
  EXPECT_EQ(scheduleKeyFor(hourly, first - std::chrono::hours(1)),
            "hourly:2026-" + pad2(z.fallBackMonth) + "-" + pad2(z.fallBackDay) + "T" + pad2(z.repeatedHour - 1));
  // One hour on, the hour before is the repeated one and differs from the current hour, so the
  // suffix is gone again.
  EXPECT_EQ(scheduleKeyFor(hourly, second + std::chrono::hours(1)),
            "hourly:2026-" + pad2(z.fallBackMonth) + "-" + pad2(z.fallBackDay) + "T" + pad2(z.repeatedHour + 1));
}

// Berlin repeats hour 2 on 25 October and New York hour 1 on 1 November. One zone lies east of UTC
// and the other west, so a mix-up of local and UTC days shows in at least one of them.
INSTANTIATE_TEST_SUITE_P(TwoZones, DueRule,
                         ::testing::Values(Zone{"Europe/Berlin", 29, 10, 25, 2}, Zone{"America/New_York", 8, 11, 1, 1}),
                         [](const ::testing::TestParamInfo<Zone>& info) {
                           // Test names may not contain a slash, so only the part before it is
                           // used: "Europe" and "America". Names must also be unique, so a second
                           // zone from the same region would need a different naming rule.
                           return std::string(info.param.tz).substr(0, std::string(info.param.tz).find('/'));
                         });

}  // namespace
}  // namespace corvane
