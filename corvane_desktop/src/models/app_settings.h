#pragma once
// An immutable snapshot of the settings table: a value for every field, the
// default where the key has no row. Built by LocalDb::loadSettings (or
// fromRows); the default-constructed snapshot is exactly the defaults (what
// the window uses after signing out). Any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct AppSettingsChanges;

class AppSettings {
 public:
  std::optional<std::string> supabaseUrl{};
  std::optional<std::string> accessToken{};
  std::optional<std::string> refreshToken{};
  std::optional<std::string> deviceId{};
  std::optional<std::string> deviceKey{};
  std::optional<std::string> accountUserId{};
  std::optional<std::string> userEmail{};
  std::optional<std::string> userName{};
  std::int64_t storageLimitBytes = 0;
  std::int64_t storageUsedBytes = 0;
  std::string encryptionMode = "zero-knowledge";
  std::string language = "en";
  bool cdpEnabled = false;
  std::int64_t cdpIntervalMinutes = 15;
  std::int64_t bandwidthLimitMbps = 0;
  std::int64_t heartbeatIntervalMinutes = 60;
  bool notifyOnSuccess = true;
  bool notifyOnFailure = true;
  bool notifyOnWarning = true;
  std::vector<std::string> notificationEmails{};
  bool startOnBoot = true;
  bool minimizeToTray = true;
  std::string theme = "system";
  std::optional<std::string> brandCompanyName{};
  std::optional<std::string> logoUrl{};
  bool serviceInstallOffered = false;
  bool encryptionFirstPromptDismissed = false;
  std::string backupPerformanceMode = "background";
  bool requireLoginEachSession = false;
  std::optional<std::int64_t> backupParallelism{};
  // The web site's base address (`website_url`): the captcha page the
  // sign-in and sign-up pages embed lives under it.
  std::string websiteUrl = kDefaultWebsiteUrl;
  static constexpr const char* kDefaultWebsiteUrl = "https://www.corvane.app";

  // Builds the snapshot from every row of the settings table (key -> value).
  // A value that does not convert takes its field's default; keys not listed
  // above are ignored.
  static AppSettings fromRows(const std::map<std::string, std::string>& rows);

  // True when an access token is present and not empty.
  bool isLoggedIn() const { return accessToken && !accessToken->empty(); }
  // True when a device id is present and not empty.
  bool isDeviceRegistered() const { return deviceId && !deviceId->empty(); }
  // The <userId> of every store key: the account user id, else the device
  // id, else "local-user" (empty texts count as absent).
  std::string storagePrefixId() const;

  // A new snapshot with the given fields replaced; an absent argument keeps
  // the current value, so copyWith cannot clear a field.
  AppSettings copyWith(const AppSettingsChanges& changes) const;
};

struct AppSettingsChanges {
  std::optional<std::string> accessToken{};
  std::optional<std::string> refreshToken{};
  std::optional<std::string> deviceId{};
  std::optional<std::string> deviceKey{};
  std::optional<std::string> accountUserId{};
  std::optional<std::string> userEmail{};
  std::optional<std::string> brandCompanyName{};
  std::optional<std::string> logoUrl{};
  std::optional<bool> serviceInstallOffered{};
  std::optional<bool> encryptionFirstPromptDismissed{};
};

// The settings keys that LocalDb::clearAuth removes.
inline const char* const kAuthSettingKeys[] = {"access_token", "refresh_token", "device_id", "device_key",
                                                "user_email"};

}  // namespace corvane
