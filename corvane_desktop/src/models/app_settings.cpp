/*
 * Turns the text rows of the settings table into a typed AppSettings snapshot, and derives further
 * values and snapshots from it. fromRows reads the rows through a Reader, which reports a missing
 * row as an absent value, and picks the default for each field that has one. Snapshots are not
 * changed afterwards: copyWith returns a changed copy, and storagePrefixId works from the ids the
 * snapshot already holds.
 */
#include "models/app_settings.h"

#include <cctype>

#include "models/json_reading.h"

namespace corvane {

namespace {

// Holds the rows by reference, so it must not outlive the map it was given.
class Reader {
 public:
  explicit Reader(const std::map<std::string, std::string>& rows) : rows_(rows) {}

  // An empty text is still a value here; only a missing row gives nullopt. Callers that treat
  // empty as absent check for it themselves.
  std::optional<std::string> text(const char* key) const {
    auto it = rows_.find(key);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  std::string textOr(const char* key, const char* fallback) const { return text(key).value_or(fallback); }
  // A missing row and a text that is not a number both give nullopt, so one value_or at the caller
  // covers both.
  std::optional<std::int64_t> integer(const char* key) const {
    auto t = text(key);
    return t ? parseInteger(*t) : std::nullopt;
  }
  // An absent value equals neither "1" nor "0". A missing row therefore reads as false here and as
  // true in trueUnlessZero, which is how the two carry opposite defaults; a text such as "true" or
  // "false" also falls to that default.
  bool trueWhenOne(const char* key) const { return text(key) == "1"; }
  bool trueUnlessZero(const char* key) const { return text(key) != "0"; }

 private:
  const std::map<std::string, std::string>& rows_;
};

bool isBlank(const std::string& s) {
  // The unsigned char matters: std::isspace is undefined for negative values, which UTF-8 bytes
  // can be in a signed char. An empty string counts as blank.
  for (unsigned char c : s)
    if (!std::isspace(c)) return false;
  return true;
}

std::vector<std::string> splitEmails(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // With "a," the second round starts at 2, the size of the text: substr gives an empty piece
  // there, which is dropped as blank, and the missing comma ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Kept untrimmed: consumers trim and lower-case addresses themselves.
    if (!isBlank(piece)) out.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

AppSettings AppSettings::fromRows(const std::map<std::string, std::string>& rows) {
  Reader r(rows);
  // The defaults given below repeat the field initialisers in the header; change both together, or
  // an empty table no longer equals a default-constructed snapshot.
  AppSettings s;
  s.supabaseUrl = r.text("supabase_url");
  s.accessToken = r.text("access_token");
  s.refreshToken = r.text("refresh_token");
  s.deviceId = r.text("device_id");
  s.deviceKey = r.text("device_key");
  s.accountUserId = r.text("account_user_id");
  s.userEmail = r.text("user_email");
  s.userName = r.text("user_name");
  s.storageLimitBytes = r.integer("storage_limit_bytes").value_or(0);
  s.storageUsedBytes = r.integer("storage_used_bytes").value_or(0);
  // The default stands in for a missing row only: a stored empty text stays empty.
  s.encryptionMode = r.textOr("encryption_mode", "zero-knowledge");
  s.language = r.textOr("language", "en");
  s.cdpEnabled = r.trueWhenOne("cdp_enabled");
  s.cdpIntervalMinutes = r.integer("cdp_interval_minutes").value_or(15);
  s.bandwidthLimitMbps = r.integer("bandwidth_limit_mbps").value_or(0);
  s.heartbeatIntervalMinutes = r.integer("heartbeat_interval_minutes").value_or(60);
  s.notifyOnSuccess = r.trueUnlessZero("notify_on_success");
  s.notifyOnFailure = r.trueUnlessZero("notify_on_failure");
  s.notifyOnWarning = r.trueUnlessZero("notify_on_warning");
  s.notificationEmails = splitEmails(r.textOr("notification_emails", ""));
  s.startOnBoot = r.trueUnlessZero("start_on_boot");
  s.minimizeToTray = r.trueUnlessZero("minimize_to_tray");
  s.theme = r.textOr("theme", "system");
  s.brandCompanyName = r.text("brand_company_name");
  s.logoUrl = r.text("logo_url");
  s.serviceInstallOffered = r.trueWhenOne("service_install_offered");
  s.encryptionFirstPromptDismissed = r.trueWhenOne("encryption_first_prompt_dismissed");
  // The match is exact, so "Performance" gives "background".
  s.backupPerformanceMode = r.text("backup_performance_mode") == "performance" ? "performance" : "background";
  s.requireLoginEachSession = r.trueWhenOne("require_login_each_session");
  // Stays optional, so that readers can tell an unset value from a number.
  s.backupParallelism = r.integer("backup_parallelism");
  // An empty address would put the captcha nowhere: it reads as the default.
  const auto website = r.text("website_url");
  s.websiteUrl = website && !website->empty() ? *website : kDefaultWebsiteUrl;
  return s;
}

std::string AppSettings::storagePrefixId() const {
  if (accountUserId && !accountUserId->empty()) return *accountUserId;
  if (deviceId && !deviceId->empty()) return *deviceId;
  return "local-user";
}

AppSettings AppSettings::copyWith(const AppSettingsChanges& c) const {
  // Starting from a full copy carries over the fields that AppSettingsChanges does not have, such
  // as theme.
  AppSettings n = *this;
  if (c.accessToken) n.accessToken = c.accessToken;
  if (c.refreshToken) n.refreshToken = c.refreshToken;
  if (c.deviceId) n.deviceId = c.deviceId;
  if (c.deviceKey) n.deviceKey = c.deviceKey;
  if (c.accountUserId) n.accountUserId = c.accountUserId;
  if (c.userEmail) n.userEmail = c.userEmail;
  if (c.brandCompanyName) n.brandCompanyName = c.brandCompanyName;
  if (c.logoUrl) n.logoUrl = c.logoUrl;
  // The condition tests presence, not the flag, so a given false does replace a true.
  if (c.serviceInstallOffered) n.serviceInstallOffered = *c.serviceInstallOffered;
  if (c.encryptionFirstPromptDismissed) n.encryptionFirstPromptDismissed = *c.encryptionFirstPromptDismissed;
  return n;
}

}  // namespace corvane
