// Start-up, the timers it starts, stale rows, service status, connectivity
// and disposal.
#include <unistd.h>

#include <algorithm>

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
  // 5. The data key from the machine keystore, on a worker (Argon2id is slow
  //    by design); every failure is ignored. A backup started before it ends
  //    finds the key as its runner finds it.
  if (deps_.work.unlockKeystore) {
    auto unlock = deps_.work.unlockKeystore;
    deps_.executor.runBlocking([unlock] {
      try {
        unlock();
      } catch (...) {
      }
    });
  }
  // 6. Sets and the 50 most recent job rows (whose each set is comes from
  //    where it was made; the first synchronisation gives the sets made here
  //    this device's id where it changed).
  reloadSets();
  reloadJobs();
  // 7. Signed in with an account: set synchronisation and the report retry.
  if (isLoggedIn() && settings_.accountUserId && !settings_.accountUserId->empty()) startSessionWork();
  // 8. Connectivity and the background task (probed on a worker; "checking"
  //    until it answers).
  loadLastConnectivityResult();
  refreshServiceStatus();
  // 9. The poll of other processes' rows (it waits for `initialized`).
  startExternalJobPoll();
  // 10. Rows left running by a process that is gone.
  markStaleRows();
  // 11-12. The scheduler runs before the pages hear that start-up is done.
  reloadJobs();
  initialized_ = true;
  if (isLoggedIn() && isDeviceRegistered()) scheduler_->start(timings_.schedulerPeriod);
  notify(StateAreas::all());
  // 13-15 in a task of their own, so the loop draws the pages between.
  std::weak_ptr<bool> alive = alive_;
  deps_.loop.post([this, alive] {
    if (!alive.lock() || disposed_) return;
    if (settings_.accessToken) startBackgroundStartupWork();
    startHeartbeat();
    if (isLoggedIn() && isDeviceRegistered()) startUpdates();
  });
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
  callbacks.onDeviceNotRegistered = [this, alive, loop](const std::string& refusedKey) {
    loop->post([this, alive, refusedKey] {
      if (alive.lock()) onDeviceNotRegistered(refusedKey);
    });
  };
  callbacks.readStoredTokens = [db] { return StoredTokens{db->getSetting("access_token"), db->getSetting("refresh_token")}; };

  // A new client replaces the old one; runs under way keep theirs (each
  // orchestrator holds its client), and so does any holder of api().
  {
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
  notify(StateArea::settings);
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
    if (RunLease::liveHolder(deps_.db, job.backupSetId())) continue;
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

void AppState::refreshServiceStatus(std::function<void()> done) {
  assertOnLoop();
  if (done) serviceStatusWaiters_.push_back(std::move(done));
  if (serviceProbeInFlight_) return;  // the probe under way answers this call too
  serviceProbeInFlight_ = true;
  // The probe runs the system's task tools: a worker's job. Meanwhile the
  // status says "checking" and keeps what is known of the installation.
  ServiceStatus checking{.installed = serviceStatus_ ? serviceStatus_->installed : false, .state = "checking",
                         .message = std::nullopt};
  serviceStatus_ = checking;
  notify(StateArea::serviceStatus);
  ServiceStatusProbe* probe = deps_.serviceManager;
  auto answer = std::make_shared<ServiceStatus>();
  inBackground(
      [probe, answer] {
        try {
          if (!probe) throw StateError("no service manager");
          *answer = probe->status();
        } catch (const std::exception& e) {
          logAppState(std::string("refreshServiceStatus failed: ") + e.what());
          *answer = ServiceStatus{.installed = false, .state = "error", .message = "Failed to query service status"};
        }
      },
      [this, answer] {
        serviceProbeInFlight_ = false;
        serviceStatus_ = *answer;
        notify(StateArea::serviceStatus);
        auto waiters = std::move(serviceStatusWaiters_);
        serviceStatusWaiters_.clear();
        for (auto& w : waiters) w();
      });
}

void AppState::loadLastConnectivityResult() {
  assertOnLoop();
  try {
    lastConnectivityResult_ = deps_.db.getConnectivityResult();
  } catch (...) {
    lastConnectivityResult_.reset();
  }
  notify(StateArea::connectivity);
}

void AppState::runConnectivityTest(
    std::function<void(std::exception_ptr, const std::optional<ConnectivityResult>&)> done) {
  assertOnLoop();
  if (testingConnectivity_) {
    if (done) done(std::make_exception_ptr(StateError("A connectivity test is already running")), std::nullopt);
    return;
  }
  if (!deps_.work.connectivityTest) {
    if (done) done(std::make_exception_ptr(StateError("No connectivity test is configured")), std::nullopt);
    return;
  }
  testingConnectivity_ = true;
  notify(StateArea::connectivity);
  auto test = deps_.work.connectivityTest;
  LocalDb* db = &deps_.db;
  const runtime::Clock* clock = &deps_.clock;
  auto result = std::make_shared<std::optional<ConnectivityResult>>();
  auto failure = std::make_shared<std::exception_ptr>();
  inBackground(
      [test, db, clock, result, failure] {
        try {
          *result = test(*db);
        } catch (const std::exception& e) {
          // A test that could not run failed all the same: its cause is the
          // result's error, shown and kept as any failed test's.
          logAppState(std::string("connectivity test failed: ") + e.what());
          ConnectivityResult failed;
          failed.testedAt = clock->localNow();
          failed.error = e.what();
          *result = failed;
        } catch (...) {
          *failure = std::current_exception();
        }
      },
      [this, result, failure, done] {
        testingConnectivity_ = false;
        if (*result) {
          lastConnectivityResult_ = **result;
          try {
            deps_.db.saveConnectivityResult(**result);
          } catch (const std::exception& e) {
            logAppState(std::string("failed to persist connectivity result: ") + e.what());
          }
        }
        notify(StateArea::connectivity);
        if (done) done(*failure, *result);
      });
}

std::size_t AppState::runningCount() const {
  std::size_t n = 0;
  for (const auto& slot : orchestrators_) n += slot.orchestrator->runningCount();
  return n;
}

void AppState::cancelAllAndWhenDone(std::function<void()> callback, std::chrono::milliseconds timeout) {
  assertOnLoop();
  auto wait = std::make_shared<QuitWait>();
  wait->callback = std::move(callback);
  quitWaits_.push_back(wait);
  std::set<std::string> sets;
  for (const auto& slot : orchestrators_)
    for (const BackupJob& job : slot.orchestrator->activeJobs()) sets.insert(job.backupSetId());
  for (const std::string& setId : sets) cancelBackup(setId);
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<QuitWait> weakWait = wait;
  wait->timer = deps_.loop.runAfter(timeout, [this, alive, weakWait] {
    if (!alive.lock()) return;
    auto w = weakWait.lock();
    if (!w) return;
    logAppState("quit: " + std::to_string(runningCount()) + " run(s) still live after the time-out");
    quitWaits_.erase(std::remove(quitWaits_.begin(), quitWaits_.end(), w), quitWaits_.end());
    if (w->callback) w->callback();
  });
  settleQuitWaits();
}

void AppState::settleQuitWaits() {
  if (quitWaits_.empty() || runningCount() > 0) return;
  auto waits = std::move(quitWaits_);
  quitWaits_.clear();
  for (auto& w : waits) {
    w->timer.cancel();
    if (w->callback) w->callback();
  }
}

void AppState::dispose() {
  assertOnLoop();
  if (const std::size_t live = runningCount(); live > 0) {
    throw StateError("The application state cannot be disposed while " + std::to_string(live) +
                     " of its backups run; cancel them and wait for their end first");
  }
  stopHeartbeat();
  pollTimer_.cancel();
  pollTimer_ = {};
  disposed_ = true;
}

}  // namespace corvane
