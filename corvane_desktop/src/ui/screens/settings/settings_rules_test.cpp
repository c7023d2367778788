// The Settings page's pure rules: interval choice, parallelism, addresses,
// the mode text and the vault's date form.
#include <gtest/gtest.h>

#include "ui/screens/settings/settings_rules.h"

namespace corvane::ui {
namespace {

// Ties go to the smaller option: 10 is as far from 5 as from 15 and shows 5, and likewise 45 shows
// 30, 120 shows 60 and 270 shows 180. 22 and 23 lie on either side of the 22.5 midpoint between 15
// and 30. 0 and 1440 fall outside the options and take the nearest end.
TEST(SettingsRules, HeartbeatIntervalShownForAStoredValue) {
  const std::pair<std::int64_t, int> cases[] = {{10, 5},   {45, 30},  {120, 60}, {1440, 360}, {5, 5},
                                                 {180, 180}, {0, 5},   {22, 15},  {23, 30},    {270, 180}};
  for (const auto& [stored, shown] : cases) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(closestIntervalOption(stored), shown);
  }
  EXPECT_EQ(heartbeatIntervalLabel(5), "5 minutes (most responsive)");
  EXPECT_EQ(heartbeatIntervalLabel(360), "6 hours (least chatty)");
}

// The one-processor rows guard the upper bound: twice the processors is only 2, below the
// automatic 3, so the maximum has to be 3 and a stored 5 or 100 shows as 3.
TEST(SettingsRules, ParallelismForProcessorsAndStoredValues) {
  struct Case {
    int cpus;
    std::optional<std::int64_t> stored;
    bool automatic;
    int value;
    int maximum;
  };
  const Case cases[] = {
      // nothing stored: automatic, max(c / 2, 3)
      {1, std::nullopt, true, 3, 3}, {4, std::nullopt, true, 3, 8},  {12, std::nullopt, true, 6, 24},
      {16, std::nullopt, true, 8, 32},
      // a stored number is clamped to 1 .. max(2c, auto)
      {1, 0, false, 1, 3},           {4, 0, false, 1, 8},            {12, 0, false, 1, 24},
      {16, 0, false, 1, 32},         {1, 100, false, 3, 3},          {4, 100, false, 8, 8},
      {12, 100, false, 24, 24},      {16, 100, false, 32, 32},       {1, 5, false, 3, 3},
      {4, 5, false, 5, 8},           {12, 5, false, 5, 24},          {16, 5, false, 5, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpus) + " cpus, stored " + (c.stored ? std::to_string(*c.stored) : "(absent)"));
    const ParallelismView v = parallelismView(c.stored, c.cpus);
    EXPECT_EQ(v.automatic, c.automatic);
    EXPECT_EQ(v.value, c.value);
    EXPECT_EQ(v.minimum, 1);
    EXPECT_EQ(v.maximum, c.maximum);
  }
  // 12 / 2 = 6 is above the floor of 3, so the text names 6 as the automatic value.
  EXPECT_EQ(parallelismView(std::nullopt, 12).detail,
            "Auto: 6 (50% of 12 logical threads, minimum 3). Toggle Auto off to override.");
  // A stored 5 lies inside 1 to 8 for four processors, so the text carries it unclamped.
  EXPECT_EQ(parallelismView(5, 4).detail,
            "Manual: 5 of 4 logical threads. Higher values finish faster on multi-core boxes but leave fewer cores "
            "for foreground apps.");
}

// An addition has three outcomes: a new list with no error, an error with no list, or neither for
// blank text.
TEST(SettingsRules, NotificationAddresses) {
  const QStringList stored = {QStringLiteral("ops@example.com")};
  struct Case {
    const char* typed;
    std::optional<QStringList> list;
    const char* error;
  };
  const Case cases[] = {
      {"   ", std::nullopt, ""},
      {"  new@example.org ", QStringList{"ops@example.com", "new@example.org"}, ""},
      {"ops@example.com", std::nullopt, "This email is already added"},
      {"OPS@example.com", QStringList{"ops@example.com", "OPS@example.com"}, ""},
      {"ops@example", std::nullopt, "Please enter a valid email address"},
      {"ops@example.c", std::nullopt, "Please enter a valid email address"},
      {"a b@example.com", std::nullopt, "Please enter a valid email address"},
      {"x@example.com\nmore", std::nullopt, "Please enter a valid email address"},
  };
  // Both fields are compared in every case, so a refusal that also returned a list would fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const EmailAddition added = addNotificationEmail(stored, QString::fromUtf8(c.typed));
    EXPECT_EQ(added.list, c.list);
    EXPECT_EQ(added.error, QString::fromUtf8(c.error));
  }
  const QStringList twice = {"a@x.io", "b@x.io", "a@x.io", "A@x.io"};
  EXPECT_EQ(removeNotificationEmail(twice, "a@x.io"), (QStringList{"b@x.io", "A@x.io"}));
}

TEST(SettingsRules, ModeTextFollowsTheKeyAndVaultDatesUseTheUsForm) {
  EXPECT_TRUE(encryptionModeText(true).startsWith("Your encryption key is derived from your passphrase."));
  EXPECT_EQ(encryptionModeText(false),
            "No passphrase is set, so backups are not encrypted. Set one under Security → Backup Encryption.");
  // The hour after midnight reads 12 AM and noon reads 12 PM, never 0. The day has no leading
  // zero, and the character before AM or PM is the narrow no-break space, so an ordinary space
  // would fail the comparison.
  EXPECT_EQ(credentialSavedAtText(QDateTime(QDate(2026, 3, 5), QTime(0, 7))), "Mar 5, 2026 12:07\u202FAM");
  EXPECT_EQ(credentialSavedAtText(QDateTime(QDate(2026, 12, 15), QTime(12, 0))), "Dec 15, 2026 12:00\u202FPM");
  EXPECT_EQ(credentialSavedAtText(QDateTime(QDate(2025, 1, 31), QTime(23, 59))), "Jan 31, 2025 11:59\u202FPM");
}

}  // namespace
}  // namespace corvane::ui
