#include "services/app_state/shared_token_refresh.h"

#include <iostream>
#include <thread>

#include "common/time_format.h"
#include "common/visible_text.h"
#include "services/orchestration/run_lease.h"
#include "net/curl_http_transport.h"

namespace corvane {

namespace {

void logLine(const std::string& line) { std::cerr << "TokenRefresh: " << oneLineText(line) << "\n"; }

// Takes the lease when it is free, expired, already this owner's, or held by
// a process that is gone (killed in the middle of a refresh): waiting out its
// time would only delay every command that needs the session.
bool tryTakeLease(LocalDb& db, const std::string& owner, std::chrono::milliseconds lease) {
  bool taken = false;
  Database& d = db.db();
  const SystemTime now = std::chrono::system_clock::now();
  d.transaction([&] {
    const auto rows = d.query("SELECT value FROM settings WHERE key = ?", {kTokenRefreshLeaseKey});
    if (!rows.empty()) {
      const std::string value = rows.front().value("value", "");
      const std::size_t bar = value.rfind('|');
      const std::string holder = bar == std::string::npos ? "" : value.substr(0, bar);
      const std::string expiry = bar == std::string::npos ? "" : value.substr(bar + 1);
      if (!holder.empty() && holder != owner && expiry > utcIsoString(now)) {
        if (RunLease::holderIsAlive(holder)) return;
        logLine("taking over the refresh lease of " + RunLease::shownOwner(holder) + ": its process is gone");
      }
    }
    d.execute("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
              {kTokenRefreshLeaseKey, owner + "|" + utcIsoString(now + lease)});
    taken = true;
  });
  return taken;
}

void releaseLease(LocalDb& db, const std::string& owner) {
  try {
    db.db().execute("DELETE FROM settings WHERE key = ? AND value LIKE ?", {kTokenRefreshLeaseKey, owner + "|%"});
  } catch (const std::exception& e) {
    logLine(std::string("releasing the refresh lease failed: ") + e.what());
  }
}

// A renewal must be for the account this machine is signed in to: a reply
// naming another user is not stored (the settings would mix two accounts).
void checkSameAccount(LocalDb& db, const AuthResult& result) {
  const auto userId = db.getSetting("account_user_id");
  const auto email = db.getSetting("user_email");
  const bool otherId = userId && !userId->empty() && result.userId != *userId;
  const bool otherEmail = (!userId || userId->empty()) && email && !email->empty() && !result.email.empty() &&
                          result.email != *email;
  if (otherId || otherEmail) {
    throw StateError("the sign-in renewal answered for another account (" + visibleText(result.email) +
                     "); nothing was stored");
  }
}

std::optional<AuthResult> storedIfReplaced(LocalDb& db, const std::string& presented) {
  const auto access = db.getSetting("access_token");
  const auto refresh = db.getSetting("refresh_token");
  if (!access || access->empty() || !refresh || refresh->empty() || *refresh == presented) return std::nullopt;
  return AuthResult{*access, *refresh, "", ""};
}

}  // namespace

std::function<AuthResult(const std::string&)> sharedTokenRefresher(
    LocalDb& db, std::string owner, std::function<AuthResult(const std::string&)> refresh,
    SharedRefreshOptions options, std::function<void(const AuthResult&)> onStored) {
  // Runs while this refresher holds the lease.
  auto tell = [onStored](const AuthResult& session) {
    if (!onStored) return;
    try {
      onStored(session);
    } catch (const std::exception& e) {
      logLine(std::string("storing the refreshed tokens failed: ") + e.what());
    }
  };
  // The lease names this process with its start, so a pid reused after a
  // crash does not keep the lease.
  return [&db, owner = RunLease::holderText(owner), refresh, options,
          tell](const std::string& presented) -> AuthResult {
    const auto deadline = std::chrono::steady_clock::now() + options.wait;
    while (!tryTakeLease(db, owner, options.lease)) {
      // Another process refreshes: its result is what this one needs.
      if (auto adopted = storedIfReplaced(db, presented)) return *adopted;
      if (std::chrono::steady_clock::now() >= deadline) {
        logLine("another process holds the refresh lease; refreshing anyway");
        break;
      }
      std::this_thread::sleep_for(options.step);
    }
    struct Release {
      LocalDb& db;
      const std::string& owner;
      ~Release() { releaseLease(db, owner); }
    } release{db, owner};
    if (auto adopted = storedIfReplaced(db, presented)) {
      tell(*adopted);
      return *adopted;
    }
    const std::string token = [&] {
      const auto stored = db.getSetting("refresh_token");
      return stored && !stored->empty() ? *stored : presented;
    }();
    try {
      AuthResult result = refresh(token);
      checkSameAccount(db, result);
      db.saveSetting("access_token", result.accessToken);
      db.saveSetting("refresh_token", result.refreshToken);
      tell(result);
      return result;
    } catch (const std::exception& e) {
      // Refused: only the newest stored token's refusal loses the sign-in.
      if (auto adopted = storedIfReplaced(db, token)) {
        tell(*adopted);
        return *adopted;
      }
      throw;
    }
  };
}

std::unique_ptr<BackupApiClient> sharedRefreshClient(const BackendEndpoint& endpoint, LocalDb& db,
                                                     const std::string& owner, BackupApiClientOptions callbacks) {
  if (!callbacks.transport) callbacks.transport = std::make_shared<CurlHttpTransport>();
  callbacks.baseUrl = endpoint.functionsUrl();
  callbacks.timeout = endpoint.timeout;
  callbacks.connectTimeout = endpoint.connectTimeout;
  auto auth = std::make_shared<SupabaseAuth>(endpoint, callbacks.transport);
  // The owner hears new tokens inside the lease; the client no longer calls
  // it after the lease is released.
  std::function<void(const AuthResult&)> onStored;
  if (callbacks.onTokensRefreshed) {
    onStored = [heard = std::move(callbacks.onTokensRefreshed)](const AuthResult& session) {
      heard(session.accessToken, session.refreshToken);
    };
  }
  callbacks.onTokensRefreshed = nullptr;
  callbacks.refresher = sharedTokenRefresher(
      db, owner, [auth](const std::string& token) { return auth->refreshToken(token); }, {}, std::move(onStored));
  return std::make_unique<BackupApiClient>(std::move(callbacks));
}

}  // namespace corvane
