/*
 * Checks how settings rows become an AppSettings snapshot and what is derived from it. Each test
 * builds its snapshot with fromRows from a small literal map, so keys left out of the map show
 * their defaults. The tests go from the empty table through single stored texts to the storage
 * prefix and copyWith.
 */
#include "models/app_settings.h"

#include <functional>

#include <gtest/gtest.h>

#include "models/scratch_env_test_fixture.h"

namespace corvane {
namespace {

using AppSettingsTest = testing::ScratchEnvTest;

// The expected values are written out as literals, so a default changed in fromRows has to be
// changed here as well.
TEST_F(AppSettingsTest, EmptyTableGivesExactlyTheDefaults) {
  auto s = AppSettings::fromRows({});
  // One value in any of these optionals fails the check, even an empty text, because the
  // conditions test presence and not content.
  EXPECT_FALSE(s.supabaseUrl || s.accessToken || s.refreshToken || s.deviceId || s.deviceKey || s.accountUserId ||
               s.userEmail || s.userName || s.brandCompanyName || s.logoUrl || s.backupParallelism);
  EXPECT_EQ(s.storageLimitBytes, 0);
  EXPECT_EQ(s.storageUsedBytes, 0);
  EXPECT_EQ(s.encryptionMode, "zero-knowledge");
  EXPECT_EQ(s.language, "en");
  EXPECT_FALSE(s.cdpEnabled);
  EXPECT_EQ(s.cdpIntervalMinutes, 15);
  EXPECT_EQ(s.bandwidthLimitMbps, 0);
  EXPECT_EQ(s.heartbeatIntervalMinutes, 60);
  EXPECT_TRUE(s.notifyOnSuccess && s.notifyOnFailure && s.notifyOnWarning && s.startOnBoot && s.minimizeToTray);
  EXPECT_TRUE(s.notificationEmails.empty());
  EXPECT_EQ(s.theme, "system");
  EXPECT_FALSE(s.serviceInstallOffered || s.encryptionFirstPromptDismissed || s.requireLoginEachSession);
  EXPECT_EQ(s.backupPerformanceMode, "background");
  EXPECT_EQ(s.websiteUrl, AppSettings::kDefaultWebsiteUrl);
  EXPECT_FALSE(s.isLoggedIn());
  EXPECT_FALSE(s.isDeviceRegistered());
  EXPECT_EQ(s.storagePrefixId(), "local-user");
}

TEST_F(AppSettingsTest, ConvertsStoredTextsTableDriven) {
  struct Case {
    const char* key;
    const char* value;
    // Returns whether the field came out as expected, which lets one table cover fields of
    // different types.
    std::function<bool(const AppSettings&)> check;
  } cases[] = {
      {"cdp_interval_minutes", "abc", [](const AppSettings& s) { return s.cdpIntervalMinutes == 15; }},
      {"cdp_interval_minutes", "30", [](const AppSettings& s) { return s.cdpIntervalMinutes == 30; }},
      {"cdp_interval_minutes", " 30 ", [](const AppSettings& s) { return s.cdpIntervalMinutes == 30; }},
      {"storage_limit_bytes", "0x10", [](const AppSettings& s) { return s.storageLimitBytes == 16; }},
      {"storage_used_bytes", "-5", [](const AppSettings& s) { return s.storageUsedBytes == -5; }},
      {"notify_on_success", "false", [](const AppSettings& s) { return s.notifyOnSuccess; }},
      {"notify_on_success", "0", [](const AppSettings& s) { return !s.notifyOnSuccess; }},
      {"cdp_enabled", "true", [](const AppSettings& s) { return !s.cdpEnabled; }},
      {"cdp_enabled", "1", [](const AppSettings& s) { return s.cdpEnabled; }},
      {"backup_performance_mode", "Performance", [](const AppSettings& s) { return s.backupPerformanceMode == "background"; }},
      {"backup_performance_mode", "performance", [](const AppSettings& s) { return s.backupPerformanceMode == "performance"; }},
      {"encryption_mode", "", [](const AppSettings& s) { return s.encryptionMode.empty(); }},
      {"backup_parallelism", "x", [](const AppSettings& s) { return !s.backupParallelism; }},
      {"backup_parallelism", "6", [](const AppSettings& s) { return s.backupParallelism == 6; }},
      {"website_url", "http://127.0.0.1:9", [](const AppSettings& s) { return s.websiteUrl == "http://127.0.0.1:9"; }},
      {"website_url", "", [](const AppSettings& s) { return s.websiteUrl == AppSettings::kDefaultWebsiteUrl; }},
      {"access_token", "", [](const AppSettings& s) { return !s.isLoggedIn(); }},
      {"access_token", "t", [](const AppSettings& s) { return s.isLoggedIn(); }},
      {"notification_emails", "a@x.org, ,b@y.org,",
       [](const AppSettings& s) { return s.notificationEmails == std::vector<std::string>{"a@x.org", "b@y.org"}; }},
      {"notification_emails", "a@x.org, b@y.org",
       [](const AppSettings& s) { return s.notificationEmails == std::vector<std::string>{"a@x.org", " b@y.org"}; }},
  };
  // The key and value go into the message because a failed check reports only that it was false.
  for (const auto& c : cases) EXPECT_TRUE(c.check(AppSettings::fromRows({{c.key, c.value}}))) << c.key << "=" << c.value;
}

// An empty id is passed over like a missing one: the empty account id yields to "dev", and an
// empty device id with no account ends at "local-user".
TEST_F(AppSettingsTest, StoragePrefixPrefersAccountThenDevice) {
  EXPECT_EQ(AppSettings::fromRows({{"account_user_id", ""}, {"device_id", "dev"}}).storagePrefixId(), "dev");
  EXPECT_EQ(AppSettings::fromRows({{"account_user_id", "u"}, {"device_id", "dev"}}).storagePrefixId(), "u");
  EXPECT_EQ(AppSettings::fromRows({{"device_id", ""}}).storagePrefixId(), "local-user");
}

TEST_F(AppSettingsTest, CopyWithCannotClear) {
  auto s = AppSettings::fromRows({{"access_token", "old"}, {"theme", "dark"}});
  // Passing nullopt is the same as leaving the field out, so the old token survives. Designated
  // initialisers must follow the order in which AppSettingsChanges declares its fields.
  auto kept = s.copyWith({.accessToken = std::nullopt, .deviceId = "d"});
  EXPECT_EQ(kept.accessToken, "old");
  EXPECT_EQ(kept.deviceId, "d");
  // theme is not among the fields that can be changed, so this shows that the rest of the snapshot
  // is carried over.
  EXPECT_EQ(kept.theme, "dark");
  // A flag starts at false here, so true can only come from the change.
  EXPECT_TRUE(s.copyWith({.serviceInstallOffered = true}).serviceInstallOffered);
}

}  // namespace
}  // namespace corvane
