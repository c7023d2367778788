#pragma once
// Token refresh shared between processes. The window, the background runner
// and the command line hold the same session, stored in `settings`, and the
// backend's refresh tokens are single-use: two processes refreshing with one
// token would make the second a "spent" token and sign the user out.
//
// So a refresh is serialised between processes by a short lease in
// `settings` ("token_refresh_lease" = "<owner>|<UTC expiry>", taken with a
// conditional write in one transaction). Holding it, the refresher re-reads
// the stored tokens: when another process replaced the refresh token
// meanwhile, those tokens are adopted and no refresh is sent. A refused
// refresh re-reads the stored tokens too and adopts them when they changed;
// only a refusal of the newest stored refresh token raises (the sign-in is
// lost). New tokens are stored before the lease is released.
//
// Blocking; any thread. Waits at most `wait` for another holder's lease.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/backend_endpoint.h"
#include "api/backup_api_client.h"
#include "api/supabase_auth.h"
#include "services/database/local_db.h"

namespace corvane {

inline constexpr const char* kTokenRefreshLeaseKey = "token_refresh_lease";

struct SharedRefreshOptions {
  std::chrono::milliseconds lease{std::chrono::seconds(30)};
  std::chrono::milliseconds wait{std::chrono::seconds(20)};
  std::chrono::milliseconds step{std::chrono::milliseconds(50)};
};

// Wraps `refresh` (the backend's refresh grant) with the lease and the
// re-reads above. `onStored` (optional) hears the session this refresher
// hands back while the lease is still held: whatever it writes then cannot
// land over tokens another process stores later (a write after the lease is
// gone could put back a refresh token that is already spent). Its failures
// are logged; the session still counts.
std::function<AuthResult(const std::string&)> sharedTokenRefresher(
    LocalDb& db, std::string owner, std::function<AuthResult(const std::string&)> refresh,
    SharedRefreshOptions options = {}, std::function<void(const AuthResult&)> onStored = {});

// An API client for the endpoint whose refresher is the shared one over the
// endpoint's refresh grant. The other callbacks are kept; the owner's
// `onTokensRefreshed` runs inside the refresh lease (as the refresher's
// `onStored`) instead of after it.
std::unique_ptr<BackupApiClient> sharedRefreshClient(const BackendEndpoint& endpoint, LocalDb& db,
                                                     const std::string& owner, BackupApiClientOptions callbacks);

}  // namespace corvane
