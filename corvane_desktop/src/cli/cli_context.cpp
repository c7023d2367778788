#include "cli/cli_context.h"

#include <algorithm>
#include <iostream>

#include "api/supabase_auth.h"
#include "common/errors.h"
#include "services/app_state/shared_token_refresh.h"
#include "services/orchestration/run_lease.h"
#include "services/keys/encryption_key_service.h"

namespace corvane {

namespace {

// The settings key of the account backend's public (anonymous) API key.
constexpr const char* kPublicApiKeySetting = "supabase_anon_key";
// The time-out of one request to the account service, in seconds (1-600;
// 60 when unset): how long a command waits on a service that never answers.
constexpr const char* kAccountTimeoutSetting = "account_timeout_seconds";

}  // namespace

CliContext::CliContext(bool json, std::ostream& out) : json_(json), out_(out) {}

const AppSettings& CliContext::reloadSettings() {
  settings_ = db_.loadSettings();
  return settings_;
}

BackupApiClient& CliContext::api() {
  if (!api_) throw StateError("Account backend address is not configured");
  return *api_;
}

void CliContext::buildApiClient() {
  if (!settings_.supabaseUrl || settings_.supabaseUrl->empty()) return;
  BackendEndpoint endpoint = BackendEndpoint::fromSettings(settings_.supabaseUrl, db_.getSetting(kPublicApiKeySetting));
  if (auto stored = db_.getSetting(kAccountTimeoutSetting)) {
    if (auto n = parseInteger(*stored); n && *n >= 1 && *n <= 600) {
      endpoint.timeout = std::chrono::seconds(*n);
      endpoint.connectTimeout = std::min(endpoint.connectTimeout, endpoint.timeout);
    }
  }
  BackupApiClientOptions callbacks;
  // A refreshed session is saved at once so the next process starts with it
  // (the refresh token is single-use).
  callbacks.onTokensRefreshed = [this](const std::string& access, const std::string& refresh) {
    db_.saveSetting("access_token", access);
    db_.saveSetting("refresh_token", refresh);
  };
  callbacks.readStoredTokens = [this] {
    return StoredTokens{db_.getSetting("access_token"), db_.getSetting("refresh_token")};
  };
  // Refreshes are serialised with the window's and the other processes' (single-use refresh tokens).
  api_ = sharedRefreshClient(endpoint, db_, RunLease::ownerFor("cli"), std::move(callbacks));
  if (settings_.accessToken && !settings_.accessToken->empty()) api_->setAuth(*settings_.accessToken, settings_.refreshToken);
  if (settings_.deviceKey && !settings_.deviceKey->empty()) api_->setDeviceKey(settings_.deviceKey);
}

EncryptionKeyService& CliContext::keys() { return EncryptionKeyService::instance(); }

}  // namespace corvane
