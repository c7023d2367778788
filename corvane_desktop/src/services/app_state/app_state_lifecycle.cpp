// Start-up, the timers it starts, stale rows, service status, connectivity
// and disposal.
#include <unistd.h>

#include "api/supabase_auth.h"
#include "platform/process_liveness.h"
#include "services/app_state/app_state.h"
#include "services/app_state/app_state_log.h"
#include "services/app_state/shared_token_refresh.h"
#include "services/orchestration/run_lease.h"
#include "services/update/update_service.h"

namespace corvane {

namespace {
constexpr const char* kPublicApiKeySetting = "supabase_anon_key";
}

void AppState::initialize() {
  assertOnLoop();
  // 1. Settings.
  settings_ = deps_.db.loadSettings();
  // 2. A session that must not outlive this launch is emptied in the database
  //    and kept in memory.
  if (settings_.requireLoginEachSession && settings_.accessToken) {
    logAppState("requireLoginEachSession=true \u2014 clearing tokens");
    deps_.db.saveSetting("access_token", "");
    deps_.db.saveSetting("refresh_token", "");
  }
  // 3-4. The API client with its token callbacks.
  buildApiClient();
  // 5. The data key from the machine keystore; every failure is ignored.
  if (deps_.work.unlockKeystore) {
    try {
      deps_.work.unlockKeystore();
    } catch (...) {
    }
  }
  // 6. Sets and the 50 most recent job rows.
  reloadSets();
  reloadJobs();
  // 7. Signed in with an account: set synchronisation and the report retry.
  if (isLoggedIn() && settings_.accountUserId && !settings_.accountUserId->empty()) startSessionWork();
  // 8. Connectivity and the background task.
  loadLastConnectivityResult();
  refreshServiceStatus();
  // 9. The poll of other processes' rows (it waits for `initialized`).
  startExternalJobPoll();
  // 10. Rows left running by a process that is gone.
  markStaleRows();
  // 11.
  reloadJobs();
  initialized_ = true;
  notify();
  // 12.
  if (isLoggedIn() && isDeviceRegistered()) scheduler_->start(timings_.schedulerPeriod);
  // 13.
  if (settings_.accessToken) startBackgroundStartupWork();
  // 14.
  startHeartbeat();
  // 15.
  if (isLoggedIn() && isDeviceRegistered()) startUpdates();
}

void AppState::buildApiClient() {
  BackupApiClientOptions callbacks;
  std::weak_ptr<bool> alive = alive_;
  LocalDb* db = &deps_.db;
  runtime::EventLoop* loop = &deps_.loop;
  // Called on whichever thread made the call: the tokens are stored at once
  // (the refresh token is single-use, other processes must see the new one),
  // the snapshot follows on the loop.
  callbacks.onTokensRefreshed = [this, alive, db, loop](const std::string& access, const std::string& refresh) {
    db->saveSetting("access_token", access);
    db->saveSetting("refresh_token", refresh);
    loop->post([this, alive, access, refresh] {
      if (alive.lock()) onTokensRefreshed(access, refresh);
    });
  };
  callbacks.onUnauthorized = [this, alive, loop] {
    loop->post([this, alive] {
      if (alive.lock()) onSignInLost();
    });
  };
  callbacks.readStoredTokens = [db] { return StoredTokens{db->getSetting("access_token"), db->getSetting("refresh_token")}; };

  // A new client replaces the old one; runs under way keep theirs.
  {
    if (api_) retiredApis_.push_back(api_);
    std::unique_ptr<BackupApiClient> client;
    try {
      if (deps_.apiClientFactory) {
        client = deps_.apiClientFactory(settings_, deps_.db, std::move(callbacks));
      } else if (settings_.supabaseUrl && !settings_.supabaseUrl->empty()) {
        const BackendEndpoint endpoint =
            BackendEndpoint::fromSettings(settings_.supabaseUrl, deps_.db.getSetting(kPublicApiKeySetting));
        client = sharedRefreshClient(endpoint, deps_.db, "gui-" + std::to_string(deps_.host.pid), std::move(callbacks));
      }
    } catch (const std::exception& e) {
      logAppState(std::string("building the API client failed: ") + e.what());
    }
    api_ = std::shared_ptr<BackupApiClient>(std::move(client));
  }
  if (api_) {
    if (isLoggedIn()) api_->setAuth(*settings_.accessToken, settings_.refreshToken);
    if (settings_.deviceKey && !settings_.deviceKey->empty()) api_->setDeviceKey(settings_.deviceKey);
  }
  buildOrchestrator();
}

void AppState::onTokensRefreshed(const std::string& access, const std::string& refresh) {
  settings_ = settings_.copyWith({.accessToken = access, .refreshToken = refresh});
  notify();
}

void AppState::onSignInLost() {
  if (!isLoggedIn()) return;
  logAppState("authentication expired, forcing re-login");
  authExpired_ = true;
  try {
    logout();
  } catch (const std::exception& e) {
    logAppState(std::string("sign-out after the lost sign-in failed: ") + e.what());
  }
}

void AppState::markStaleRows() {
  // A "running" row is stale only when no live run lease of another process
  // covers its set: the background runner or the command line may be
  // carrying that run out right now.
  // A second initialize must not touch this window's own runs either.
  for (const BackupJob& job : recentJobs_) {
    if (job.status() != "running") continue;
    if (isSetRunning(job.backupSetId())) continue;
    if (RunLease::liveHolder(deps_.db, job.backupSetId(), deps_.clock.now())) continue;
    deps_.db.saveBackupJob(job.copyWith({.status = "failed", .errorMessage = "App was closed while running"}));
  }
}

void AppState::startSessionWork() {
  syncBackupSetsNow();
  startSetSync();
  initPendingReportRetry();
}

void AppState::startBackgroundStartupWork() {
  refreshBranding();
  if (!settings_.deviceId || !isValidDeviceId(*settings_.deviceId)) ensureRealDeviceId();
  if (!settings_.notificationEmails.empty()) {
    syncNotificationEmailsToCloud([](std::exception_ptr e) {
      if (e) logAppState("startup sync failed: " + errorTextOf(e));
    });
  }
  detectServerCapabilities();
}

void AppState::startUpdates() {
  if (!deps_.updates) return;
  // No check runs while a backup of any process runs (the guard is read on
  // the loop, when a check is due).
  std::weak_ptr<bool> alive = alive_;
  deps_.updates->setGuard([this, alive] { return alive.lock() && hasActiveJobs(); });
  deps_.updates->start();
}

void AppState::refreshServiceStatus() {
  assertOnLoop();
  try {
    if (!deps_.serviceManager) throw StateError("no service manager");
    serviceStatus_ = deps_.serviceManager->status();
  } catch (const std::exception& e) {
    logAppState(std::string("refreshServiceStatus failed: ") + e.what());
    serviceStatus_ = ServiceStatus{.installed = false, .state = "error", .message = "Failed to query service status"};
  }
  notify();
}

void AppState::loadLastConnectivityResult() {
  assertOnLoop();
  try {
    lastConnectivityResult_ = deps_.db.getConnectivityResult();
  } catch (...) {
    lastConnectivityResult_.reset();
  }
  notify();
}

ConnectivityResult AppState::runConnectivityTest() {
  assertOnLoop();
  if (!deps_.work.connectivityTest) throw StateError("No connectivity test is configured");
  ConnectivityResult result = deps_.work.connectivityTest(deps_.db);
  lastConnectivityResult_ = result;
  try {
    deps_.db.saveConnectivityResult(result);
  } catch (const std::exception& e) {
    logAppState(std::string("failed to persist connectivity result: ") + e.what());
  }
  notify();
  return result;
}

void AppState::dispose() {
  assertOnLoop();
  stopHeartbeat();
  pollTimer_.cancel();
  pollTimer_ = {};
  disposed_ = true;
}

}  // namespace corvane
