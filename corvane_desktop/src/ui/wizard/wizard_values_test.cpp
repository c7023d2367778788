// The wizards' pure values: the schedule's copyWith, frequency change and
// summary, the destinations' validity and summary, the sonar's rings.
#include <gtest/gtest.h>

#include "ui/wizard/wizard_destinations.h"
#include "ui/wizard/wizard_scanning_placeholder.h"
#include "ui/wizard/wizard_schedule.h"

namespace corvane::ui {
namespace {

// In the changes passed to copyWith, an unset field means "keep". Naming dayOfWeek with nullopt is
// therefore the same as leaving it out, and 7 stays.
TEST(WizardScheduleTest, CopyWithReplacesGivenFieldsAndCannotClearOne) {
  const WizardSchedule base{.type = "weekly", .time = "02:00", .dayOfWeek = 7};
  const WizardSchedule next = base.copyWith({.time = QStringLiteral("04:30")});
  EXPECT_EQ(next.type, "weekly");
  EXPECT_EQ(next.time, "04:30");
  EXPECT_EQ(next.dayOfWeek, 7);
  EXPECT_EQ(base.copyWith({.dayOfWeek = std::nullopt}).dayOfWeek, 7);
}

// withFrequency returns a new value, so `daily` can serve as the start of both the weekly and the
// monthly case.
TEST(WizardScheduleTest, FrequencyChangesFillTheDayOnlyWhenUnset) {
  const WizardSchedule daily{.type = "daily", .time = "01:00"};
  const WizardSchedule weekly = daily.withFrequency("weekly");
  EXPECT_EQ(weekly.dayOfWeek, 1);
  EXPECT_EQ(weekly.summary(), "Every Mon at 01:00");
  const WizardSchedule monthly = daily.withFrequency("monthly");
  EXPECT_EQ(monthly.dayOfMonth, 1);
  // Only the day the new type needs is filled in; the weekday stays unset under monthly.
  EXPECT_FALSE(monthly.dayOfWeek.has_value());
  EXPECT_EQ(monthly.summary(), "Day 1 of every month at 01:00");
  // Sunday survives a trip through daily.
  const WizardSchedule sunday{.type = "weekly", .time = "02:00", .dayOfWeek = 7};
  EXPECT_EQ(sunday.withFrequency("daily").withFrequency("weekly").dayOfWeek, 7);
  // A date picked under manual is kept under daily, and saved with it.
  const WizardSchedule picked =
      WizardSchedule{.type = "manual", .time = "02:00"}.copyWith({.oneTimeDate = QDate(2027, 3, 2)});
  const WizardSchedule switched = picked.withFrequency("daily");
  EXPECT_EQ(switched.oneTimeDate, QDate(2027, 3, 2));
  BackupSetFields fields;
  switched.applyTo(fields);
  EXPECT_EQ(fields.scheduleType, "daily");
  // The date is written although the type is daily, so a stored date does not by itself mean a
  // one-time run; the type decides.
  ASSERT_TRUE(fields.scheduleDate.has_value());
}

// Besides the ordinary types, this fixes the fallbacks: weekday 9 is outside 1 to 7 and reads as
// Monday, a missing day of the month reads as day 1, and an unknown type is shown as its raw name.
// Hourly leaves the time out.
TEST(WizardScheduleTest, Summaries) {
  struct Case {
    WizardSchedule value;
    const char* summary;
  };
  const Case cases[] = {
      {{.type = "manual", .time = "02:00"}, "Manual — run only when you click Backup Now"},
      {{.type = "manual", .time = "02:00", .oneTimeDate = QDate(2027, 3, 2)}, "Once on 2027-03-02 at 02:00"},
      {{.type = "hourly", .time = "02:00"}, "Every hour"},
      {{.type = "daily", .time = "03:00"}, "Every day at 03:00"},
      {{.type = "weekly", .time = "02:00", .dayOfWeek = 7}, "Every Sun at 02:00"},
      {{.type = "biweekly", .time = "02:00", .dayOfWeek = 3}, "Every other Wed at 02:00"},
      {{.type = "weekly", .time = "02:00", .dayOfWeek = 9}, "Every Mon at 02:00"},
      {{.type = "monthly", .time = "05:30"}, "Day 1 of every month at 05:30"},
      {{.type = "yearly", .time = "05:30"}, "yearly"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.summary(), QString::fromUtf8(c.summary)) << c.summary;
}

// An empty list is invalid, and so is a Local PC entry without a path, while Google Drive is valid
// without one. One invalid entry makes the whole list invalid, even next to the cloud.
TEST(WizardDestinationsTest, ValidityAndSummary) {
  using D = BackupDestination;
  struct Case {
    std::vector<DestinationConfig> list;
    bool valid;
    const char* summary;
  };
  const Case cases[] = {
      {{}, false, "(no destinations)"},
      {{DestinationConfig(D::cloud)}, true, "Corvane Cloud"},
      {{DestinationConfig(D::cloud), DestinationConfig(D::localPc, "D:\\Backups")}, true,
       "Corvane Cloud + Local PC (D:\\Backups)"},
      {{DestinationConfig(D::cloud), DestinationConfig(D::localPc)}, false, "Corvane Cloud + Local PC (root)"},
      {{DestinationConfig(D::googleDrive)}, true, "Google Drive (root)"},
      {{DestinationConfig(D::s3Compatible)}, false, "S3-Compatible Storage (root)"},
  };
  for (const Case& c : cases) {
    const WizardDestinations value{c.list};
    EXPECT_EQ(value.isValid(), c.valid) << c.summary;
    EXPECT_EQ(value.summary(), QString::fromUtf8(c.summary));
  }
  // The panel line sets the path off with a dash where the summary uses brackets. It carries no
  // position number.
  EXPECT_EQ(wizardDestinationPanelLine(DestinationConfig(D::localPc, "D:\\B")), "Local PC — D:\\B");
  EXPECT_EQ(wizardDestinationPanelLine(DestinationConfig(D::oneDrive)), "OneDrive (root)");
}

// The expected numbers follow from a phase, the fraction of v + k/3. The radius is phase × 60,
// half the size of 120, and alpha is 110 × (1 − phase), rounded. For k = 2 and v = 0.5 the phase
// wraps from 1.167 to 0.167, giving radius 10 and alpha 92.
TEST(SonarTest, RingsGrowAndFadeAThirdOfAPeriodApart) {
  struct Case {
    int k;
    double v;
    int alpha;
    double radius;
  };
  const Case cases[] = {
      {0, 0.0, 110, 0.0},   {1, 0.0, 73, 20.0},  {2, 0.0, 37, 40.0},
      {0, 0.5, 55, 30.0},   {1, 0.5, 18, 50.0},  {2, 0.5, 92, 10.0},
      {0, 0.99, 1, 59.4},   {1, 0.99, 74, 19.4}, {2, 0.99, 38, 39.4},
  };
  for (const Case& c : cases) {
    const SonarRing ring = sonarRing(c.k, c.v, 120);
    EXPECT_EQ(ring.alpha, c.alpha) << c.k << " " << c.v;
    // Thirds have no exact binary form, so the radius gets a tolerance; alpha is a whole number
    // and is compared exactly.
    EXPECT_NEAR(ring.radius, c.radius, 1e-6) << c.k << " " << c.v;
  }
}

}  // namespace
}  // namespace corvane::ui
