#pragma once
// AppState: the window's single observable state, a plain class with no
// toolkit. Pages read its fields and call its operations; every change ends
// with a call to each listener, which hears the areas that changed
// (StateAreas). It keeps the session (tokens, device id and key, a lost
// sign-in), the settings snapshot, the backup sets and the 50 most recent
// job rows, runs backups through the BackupOrchestrator (live jobs, progress
// and phase texts, notifications, the power action after the last backup),
// keeps the restores under way, polls the job rows and the sets that other
// processes write (toasts when their runs start and end), runs the
// interactive scheduler under "gui-<pid>" and the timers of the report
// retry, the set synchronisation and the heartbeat (with the backend's
// directives, the account's storage figures, branding, server capabilities
// and the recipients of notification e-mails: app_state_heartbeat.cpp), and
// starts the update checks with a guard that holds them back while a backup
// runs.
//
// Threads: every public operation runs on the one event loop it was given
// (the first call binds the thread, and a call from another thread raises
// StateError). Nothing that may block runs there: network calls, child
// processes (the service probe, notifications, power actions, autostart),
// the keystore unlock (Argon2id) and the runs go to the executor and answer
// on the loop, through a callback or a notification; fields show the work
// under way meanwhile (isTestingConnectivity, a service status "checking",
// setSyncInProgress, heartbeatInFlight, devicesLoading). Database calls stay
// on the loop; they are short, and no lock of the database is held across a
// network call or a run.
//
// Quitting: runningCount() counts this state's own runs (a run counts until
// its report has been handled); cancelAllAndWhenDone cancels them and calls
// back once they all ended or the time-out passed. dispose() while a run is
// live raises StateError. Destroy the state after dispose(), on the loop.

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/backup_api_client.h"
#include "models/app_settings.h"
#include "models/backup_job.h"
#include "models/backup_set.h"
#include "models/connectivity_result.h"
#include "services/app_state/app_state_seams.h"
#include "services/app_state/backup_set_cleanup.h"
#include "services/app_state/directive_result_store.h"
#include "services/app_state/server_capabilities.h"
#include "services/app_state/state_areas.h"
#include "services/app_state/scheduler_service.h"
#include "services/orchestration/restore_orchestrator.h"
#include "services/database/local_db.h"
#include "services/hyperv/hyperv_types.h"
#include "services/jobs/runner_factory.h"
#include "services/notifications/notifications_service.h"
#include "services/orchestration/backup_orchestrator.h"
#include "services/runtime/clock.h"
#include "services/runtime/event_loop.h"
#include "services/runtime/executor.h"
#include "services/runtime/serial_work.h"
#include "services/sql/sql_instance_info.h"
#include "services/sync/backup_set_sync_service.h"
#include "services/sync/set_take_over.h"
#include "services/wsb/bmr_detection_service.h"

namespace corvane {

class UpdateService;

// Builds the account client for the settings; `callbacks` carries the
// token callbacks the state needs. Null when the backend is not configured.
using ApiClientFactory =
    std::function<std::unique_ptr<BackupApiClient>(const AppSettings& settings, LocalDb& db,
                                                   BackupApiClientOptions callbacks)>;

// Blocking work of the window that the state sets going. Each runs on a
// worker of the executor, never on the loop, and may raise; an absent one does
// nothing (production_ports.h has the real ones).
struct AppStateWork {
  // Takes the data key from the machine keystore (Argon2id, slow by design);
  // start-up runs it, failures ignored.
  std::function<void()> unlockKeystore;
  // The connectivity test (four round trips to the built-in bucket).
  std::function<ConnectivityResult(LocalDb&)> connectivityTest;
};

struct AppStateDeps {
  runtime::EventLoop& loop;
  const runtime::Clock& clock;
  runtime::Executor& executor;
  LocalDb& db;
  const RunnerFactory& runners;
  NotificationsService& notifications;
  ApiClientFactory apiClientFactory{};  // empty: the backend of `supabase_url`
  RestReader restReader{};              // empty: libcurl
  PowerActionsService* powerActions = nullptr;
  std::function<void(const std::function<void()>&)> priorityScope{};  // empty: runs directly
  AutostartService* autostart = nullptr;
  ServiceStatusProbe* serviceManager = nullptr;
  UpdateService* updates = nullptr;    // the scheduled update checks; none: no checks
  AppStateWork work{};
  HostFacts host{};
  BackendBuilderFn buildBackend{};  // empty: the real destinations
  ServerCapabilityProbe* capabilities = nullptr;  // null: hostServerCapabilityProbe()
  std::shared_ptr<HttpTransport> vaultTransport{};  // directives' vault downloads; null: the default
  std::chrono::milliseconds powerActionDelay = std::chrono::seconds(2);
};

struct AppStateTimings {
  std::chrono::milliseconds firstPoll{1000};
  std::chrono::milliseconds pollPeriod{5000};
  std::chrono::milliseconds schedulerPeriod{60000};
  std::chrono::milliseconds reportRetryPeriod{600000};
  std::chrono::milliseconds setSyncPeriod{1800000};
};

class AppState : public SchedulerHost {
 public:
  using Listener = std::function<void()>;
  using AreaListener = std::function<void(StateAreas)>;

  explicit AppState(AppStateDeps deps, AppStateTimings timings = {});
  ~AppState() override;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Listeners hear every change, once per notification; an AreaListener also
  // hears which areas changed. The id removes one.
  int addListener(Listener listener);
  int addListener(AreaListener listener);
  void removeListener(int id);

  // ---- Lifecycle and session (app_state_lifecycle.cpp, app_state_session.cpp)
  void initialize();
  void login(const std::string& accessToken, const std::string& userEmail, const std::string& refreshToken,
             const std::string& accountUserId);
  // Forgets the session (tokens, user, device) and nothing else.
  void logout();
  // Stores the device; signed in, it also starts the scheduler, heartbeat,
  // update checks and the detection of the server workloads.
  void registerDevice(const std::string& deviceId, const std::string& deviceKey);
  void updateSetting(const std::string& key, const std::string& value);
  void markEncryptionFirstPromptDismissed();
  void markServiceInstallPromptDismissed();
  void clearAuthExpired();
  bool isLoggedIn() const { return settings_.isLoggedIn(); }
  bool isDeviceRegistered() const { return settings_.isDeviceRegistered(); }
  std::string deviceName() const;
  // "windows " and osVersionText (what the backend is told).
  std::string osVersion() const;
  // The system's name and version: the host's text, else this machine's.
  std::string osVersionText() const;
  // What a registration tells the account: deviceName, the real platform
  // (machinePlatform), osVersionText and the agent's version. The
  // installation id is left for the worker that sends it to add
  // (LocalDb::installation may read a file the first time).
  DeviceRegistration deviceRegistration() const;
  // Probes the background task on a worker; serviceStatus shows "checking"
  // meanwhile (a known status keeps its installed flag). `done` runs on the
  // loop once the answer (or the fixed "error" status) is in.
  void refreshServiceStatus(std::function<void()> done = {});
  void loadLastConnectivityResult();
  // Runs the connectivity test on a worker; isTestingConnectivity is true
  // meanwhile. `done` hears the result on the loop (also kept, stored and
  // announced), or the test's failure; a second call while one runs hears a
  // StateError at once.
  void runConnectivityTest(
      std::function<void(std::exception_ptr, const std::optional<ConnectivityResult>&)> done = {});
  bool isTestingConnectivity() const { return testingConnectivity_; }
  // Stops the timers and the notifications. Raises StateError while one of
  // this state's runs is live (cancel them first: cancelAllAndWhenDone).
  void dispose();
  // Device-id healing (start-up runs it in the background); `done` runs on the loop.
  void ensureRealDeviceId(std::function<void()> done = {});
  static bool isValidDeviceId(const std::string& id);

  // ---- Backups and live jobs (app_state_backups.cpp)
  // `started` (optional) hears null once the run started, else the refusal.
  void runBackup(const BackupSet& set, std::function<void(std::exception_ptr)> started = {});
  // A run that a power action follows. The action belongs to the runs
  // started with it (one group; a new action takes the group over): it is
  // carried out once, when the last of them has ended and no other run of
  // this state is live. Stopping one of them, or one ending through the
  // failure path, drops the action; a run started without one (a scheduled
  // run) never sets it off. `action` none is runBackup.
  void runBackupWithAction(const BackupSet& set, PowerAction action,
                           std::function<void(std::exception_ptr)> started = {});
  void cancelBackup(const std::string& setId);
  bool isSetRunning(const std::string& setId) const override;
  // Whether `set` may start a backup now, and if not why: a set of another
  // device, or one a run of this state holds (startRefusalText words it).
  StartRefusal startRefusal(const BackupSet& set) const;
  std::vector<BackupJob> activeJobs() const;
  std::optional<BackupJob> activeJob() const;
  bool hasActiveJobs() const;
  std::map<std::string, RunnerProgress> activeProgress() const;
  std::int64_t totalUploadedBytes() const;
  std::int64_t totalBackedUpBytes() const;
  int successfulJobCount() const;
  int failedJobCount() const;
  double backupHealthPercent() const;
  bool hasScheduledBackupSets() const;
  PowerAction pendingPowerAction() const { return pendingPowerAction_; }
  // This state's own runs, from their start until their end (the final row
  // written and the report handled); other processes' runs do not count.
  std::size_t runningCount() const;
  // Cancels every run of this state through its token and calls `callback`
  // once, on the loop, when each has ended with its final row ("cancelled")
  // or when `timeout` has passed, whichever comes first (at once when none
  // runs). The application's quit waits on it; until it has called back,
  // runBackup refuses new runs.
  void cancelAllAndWhenDone(std::function<void()> callback, std::chrono::milliseconds timeout);
  // One pass over the queued reports on a worker; `done` hears the number
  // posted, on the loop.
  void retryPendingReports(std::function<void(int)> done = {});

  // ---- Backup reports and usage reports of the account (app_state_reports.cpp)
  // Each call runs on a worker over the current API client and answers on
  // the loop with the error or the reply; without a client the error is a
  // StateError "the account backend is not configured".
  using JsonReply = std::function<void(std::exception_ptr, const Json&)>;
  void listReports(int limit, JsonReply done);
  // The reply is null when the backend has no such report.
  void getReport(const std::string& reportId, JsonReply done);
  void resendBackupReport(const std::string& reportId, const std::vector<std::string>& recipients, JsonReply done);
  void getUsageReport(const std::string& period, const std::string& start, JsonReply done);
  void sendUsageReport(const std::string& period, const std::vector<std::string>& recipients,
                       const std::string& periodStart, JsonReply done);

  // ---- Backup-set synchronisation (app_state_set_sync.cpp)
  // One synchronisation of the sets with the account backend for the signed-
  // in account and this device (BackupSetSyncService on a worker). One at a
  // time: while one runs, another call does nothing and `done` hears none at
  // once. When the local sets changed (pulled, pushed or deleted rows) they
  // are reloaded and the listeners notified. `done` hears the result on the
  // loop; a failure that is not a result (a database error) is logged and
  // comes back as the result's error. Without an account user id nothing is
  // sent (the result's error says so).
  void syncBackupSetsNow(std::function<void(const std::optional<BackupSetSyncResult>&)> done = {});
  bool setSyncInProgress() const { return setSyncInProgress_; }

  // ---- Backup sets and the account's devices (app_state_sets.cpp, app_state_devices.cpp)
  // Mirrors (sets another device owns) are refused with a diagnostic line:
  // add and update save nothing, remove deletes nothing. Own changes are
  // marked for synchronisation and start one when signed in. A new set
  // whose id a stored set has already takes the next free id
  // (LocalDb::freeBackupSetId), so creating never replaces a set.
  void addBackupSet(const BackupSet& set);
  // The id of a set made now (epoch ms): "<ms>-<this installation's id>",
  // free among the stored sets (LocalDb::newBackupSetId), so sets made in
  // one millisecond on two machines never share a store folder or an
  // account row. Every creator of a set takes its id here.
  std::string newBackupSetId(std::int64_t nowMs);
  void updateBackupSet(const BackupSet& set);
  // Raises StateError "backup set <id> not found"; `done` runs once the set is
  // deleted, refused or kept (the backend refused its deletion), with the
  // error of a failed database write.
  void removeBackupSet(const std::string& setId, std::function<void(std::exception_ptr)> done = {});
  // Raises StateError when the set is unknown or runs in any process (nothing
  // deleted); `done` hears the report, or the error that kept the set whole.
  void removeBackupSetWithCleanup(const std::string& setId, const BackupSetCleanupOptions& options,
                                  std::function<void(std::exception_ptr, const BackupSetCleanupReport&)> done = {});
  // Takes another device's set over (set_take_over.h): this machine runs it
  // from now on, recorded at the account first. On a worker; `done` hears,
  // on the loop, the refusal (nothing changed) or the result, the sets
  // reloaded first. Raises StateError at once when the set is unknown.
  void takeOverBackupSet(const std::string& setId,
                         std::function<void(std::exception_ptr, const std::optional<SetTakeOverResult>&)> done = {});
  // Re-enables the sets whose pause has ended and reloads the list; answers how many.
  int autoResumeExpiredPauses() override;
  // `done` runs on the loop once the listing ended (at once when one is under way).
  void loadRegisteredDevices(std::function<void()> done = {});
  void updateDeviceAlias(const std::optional<std::string>& alias, const std::string& deviceId,
                         std::function<void(std::exception_ptr)> done = {});
  void fetchDeviceDetail(const std::string& deviceId, std::function<void(std::exception_ptr, const Json&)> done);
  const std::vector<RegisteredDevice>& registeredDevices() const { return devices_.list; }
  const std::optional<std::string>& devicesError() const { return devices_.error; }
  bool devicesLoading() const { return devices_.loading; }

  // ---- Restores (app_state_restores.cpp)
  // A restore of any kind through the restore road (RestoreOrchestrator):
  // the refusal of a set with a restore under way, the job, the run on a
  // worker, its progress, the outcome's notification and the job's end.
  template <class Progress, class Result>
  void runRestore(RestoreRunSpec<Progress, Result> spec) {
    assertOnLoop();
    restores_.runRestore(std::move(spec));
  }
  BackupJob beginRestore(const std::string& setId, const std::string& setName, std::int64_t totalBytes,
                         std::int64_t itemCount);
  std::optional<CancellationToken> cancellationTokenForRestore(const std::string& jobId) const;
  void updateRestoreProgress(const std::string& jobId, const RestoreProgressUpdate& update);
  std::optional<RestoreJobProgress> restoreProgressFor(const std::string& jobId) const;
  std::optional<BackupJob> activeRestoreForSet(const std::string& setId) const;
  bool isRestoreRunning(const std::string& setId) const;
  void cancelRestore(const std::string& setId);
  void endRestore(const std::string& jobId);
  std::vector<BackupJob> activeRestores() const;
  bool hasActiveRestores() const;
  std::optional<BackupJob> activeRestore() const;
  // Shows a desktop notification on a worker, in the order asked; nothing
  // once the state is disposed. Restore pages tell a run's outcome with it,
  // also after the page that started the run is gone. Loop thread.
  void showNotification(const std::string& title, const std::string& body);

  // ---- Other processes' jobs (app_state_polling.cpp)
  void pollExternalJobs();
  std::set<std::string> externalRunningJobIds() const { return externalRunningJobIds_; }
  // The rows of those runs as the last poll read them (their counters are
  // what the running process last wrote), oldest start first.
  const std::vector<BackupJob>& externalRunningJobs() const { return externalRunningJobs_; }
  // The run another process carries out for this set, when the last poll saw one.
  std::optional<BackupJob> externalRunOf(const std::string& setId) const;

  // ---- Heartbeat, directives and account information (app_state_heartbeat.cpp)
  // What a heartbeat asked for by hand came to: answered by the backend;
  // not sent (this device is not signed in and registered, or one is already
  // under way: skipped, not queued); or failed with `error`.
  struct HeartbeatAttempt {
    enum class Outcome { answered, notRegistered, alreadyRunning, failed };
    Outcome outcome = Outcome::answered;
    std::string error;
  };
  // One heartbeat now; `done` runs on the loop when its reply is absorbed,
  // or at once when none is sent.
  void sendHeartbeatNow(std::function<void(const HeartbeatAttempt&)> done = {});
  bool heartbeatInFlight() const { return heartbeatInFlight_; }
  std::optional<SystemTime> lastHeartbeatAt() const { return lastHeartbeatAt_; }
  // Results of directives waiting for a heartbeat (kept in the database).
  std::vector<Json> pendingDirectiveResults() const { return directiveResults_->pending(); }
  // The four detections side by side, then the Hyper-V machines.
  void detectServerCapabilities(std::function<void()> done = {});
  // The machines again; when Hyper-V was not detected, every detection again.
  void refreshHypervVMs(std::function<void()> done = {});
  std::vector<HypervVmInfo> hypervVMs() const { return hypervVMs_; }
  HypervStatus hypervStatus() const { return hypervStatus_; }
  SqlServerStatus sqlServerStatus() const { return sqlServerStatus_; }
  SystemStateStatus systemStateStatus() const { return systemStateStatus_; }
  BmrStatus bmrStatus() const { return bmrStatus_; }
  // Company name and logo address from the account's profile; failures keep the old ones.
  void refreshBranding(std::function<void()> done = {});
  // Sends this device's edits of `notification_emails`; `done` hears the failure, if any.
  void syncNotificationEmailsToCloud(std::function<void(std::exception_ptr)> done = {});

  // ---- Scheduler
  SchedulerService& scheduler() { return *scheduler_; }

  // ---- Fields
  const AppSettings& settings() const { return settings_; }
  const std::vector<BackupSet>& backupSets() const { return backupSets_; }
  // What a set's card says while this machine's take-over of it is not
  // settled (its account's answer lost, the process stopped): nothing else
  // tells the user that the set runs nowhere until then.
  std::optional<std::string> unsettledTakeOverOf(const std::string& setId) const;
  const std::vector<BackupJob>& recentJobs() const { return recentJobs_; }
  bool initialized() const { return initialized_; }
  bool authExpired() const { return authExpired_; }
  // Why the window signed out on its own, in words for the sign-in page,
  // when it was not an expired sign-in (this device removed at the account
  // and not registered again); none otherwise. Cleared with authExpired.
  const std::optional<std::string>& signedOutBecause() const { return signedOutBecause_; }
  const std::optional<ConnectivityResult>& lastConnectivityResult() const { return lastConnectivityResult_; }
  const std::optional<ServiceStatus>& serviceStatus() const { return serviceStatus_; }
  // The current account client as a shared owner: a later initialize builds a
  // new one, and a holder keeps the old one alive as long as it needs it.
  // Null when no backend is configured. Its calls block: run them on a worker.
  std::shared_ptr<BackupApiClient> api() const { return api_; }
  // The scheduled update checks (started with the session, stopped by
  // logout); null when the window has none.
  UpdateService* updateService() const { return deps_.updates; }
  LocalDb& db() { return deps_.db; }
  bool heartbeatRunning() const { return heartbeatTimer_.valid() && !heartbeatTimer_.cancelled(); }
  bool setSyncRunning() const { return setSyncTimer_.valid() && !setSyncTimer_.cancelled(); }
  bool reportRetryRunning() const { return reportRetryTimer_.valid() && !reportRetryTimer_.cancelled(); }
  bool pollRunning() const { return pollTimer_.valid() && !pollTimer_.cancelled(); }

 private:
  // SchedulerHost
  std::vector<BackupSet> scheduledSets() override { return backupSets_; }
  std::uint64_t setsGeneration() const override { return setsGeneration_; }
  // The scheduler's pass read a list that differs from backupSets_: it
  // becomes the state's, and the pages hear of it.
  void adoptScheduledSets(std::vector<BackupSet> sets) override;
  void startScheduledRun(const BackupSet& set, std::function<void(std::exception_ptr)> started) override;

  void assertOnLoop() const;
  void notify(StateAreas areas);
  // Whether the user wants a backup notification of this kind (start, success, failure).
  bool backupNoticeWanted(RunNotice notice) const;
  void settleQuitWaits();
  // Runs one call of the account client on a worker; `done` on the loop.
  void callApi(std::function<Json(BackupApiClient&)> call, JsonReply done);
  void pollSets();
  // Runs `work` on a worker and `then` back on the loop, unless the state is gone.
  void inBackground(std::function<void()> work, std::function<void()> then = {});
  void buildApiClient();
  void buildOrchestrator();
  BackupOrchestrator& orchestrator();
  void onTokensRefreshed(const std::string& access, const std::string& refresh);
  void onSignInLost();
  // A call was refused because the account does not know this device (it
  // was removed there): registers this installation again, once per
  // refused key, keeping every device key; when the account refuses that,
  // or the device is removed again after it, signs out and says why.
  void onDeviceNotRegistered(const std::string& refusedKey);
  void signOutBecause(const std::string& why);
  void markStaleRows();
  void reloadJobs();
  void reloadJobsQuietly();
  void reloadSets();
  // Gives every set made here this device's id as its owner where it has
  // another or none (LocalDb::reownSetsMadeHere), marked for the next push;
  // answers whether any changed. Failures are logged, never raised.
  bool reownOwnSets();
  // After the device id became known or changed (registered or adopted):
  // re-owns the sets made here, reloads them when any changed and then
  // pushes them at once (after the running synchronisation when one runs),
  // so the account never keeps a set of this machine without its owner or
  // under an id this machine no longer holds. Answers whether any changed.
  // Failures are logged, never raised.
  bool settleOwnSetsForDevice();
  void startSessionWork();
  void startBackgroundStartupWork();
  void startHeartbeat();
  void stopHeartbeat();
  bool heartbeatMayRun() const;
  void sendHeartbeat(std::function<void(const HeartbeatAttempt&)> done);
  RestReader restReader() const;
  std::vector<std::pair<std::string, std::string>> tableReadHeaders();
  void startSetSync();
  void stopSetSync();
  // A notification for each deletion made here while signed out that a
  // synchronisation dropped (another installation took the set over).
  void tellOfDroppedDeletions(const BackupSetSyncResult& result);
  // The device's name as the account's list has it, else "device <id>".
  std::string deviceLabel(const std::string& deviceId) const;
  void initPendingReportRetry();
  void stopPendingReportRetry();
  void startExternalJobPoll();
  void startUpdates();
  void applyOrgDefaults(const Json& defaults);
  void adoptDevice(const std::string& id);
  void storeRegisteredDevice(const Json& reply);
  void emitServiceJobToast(bool started, const std::string& setName, const std::string& status,
                           const std::optional<std::string>& error);
  void runEnded(const RunOutcome& outcome);
  void settlePowerAction(const RunOutcome& outcome);
  void dropPowerAction(const std::string& why);
  void maybeExecutePendingPowerAction();
  std::string restProjectRoot() const;
  void triggerSyncIfSignedIn();

  AppStateDeps deps_;
  AppStateTimings timings_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  mutable std::optional<std::thread::id> loopThread_;
  std::map<int, AreaListener> listeners_;
  int nextListener_ = 0;
  bool disposed_ = false;

  AppSettings settings_;
  std::shared_ptr<BackupApiClient> api_;
  std::vector<BackupSet> backupSets_;
  std::uint64_t setsGeneration_ = 0;  // moves with each replacement of backupSets_
  std::set<std::string> unsettledTakeOvers_;  // read with backupSets_
  std::vector<BackupJob> recentJobs_;
  std::set<std::string> externalRunningJobIds_;
  std::vector<BackupJob> externalRunningJobs_;
  std::optional<ConnectivityResult> lastConnectivityResult_;
  std::optional<ServiceStatus> serviceStatus_;
  bool initialized_ = false;
  bool authExpired_ = false;
  std::optional<std::string> signedOutBecause_;
  // The device key whose refusal started the last registration anew, and
  // when; a registration anew that went through in this signed-in period.
  struct DeviceRecovery {
    bool running = false;
    std::optional<std::string> refusedKey;
    std::chrono::steady_clock::time_point at{};
    bool reregistered = false;
  } deviceRecovery_;
  bool setSyncInProgress_ = false;
  bool setSyncAgain_ = false;  // one more synchronisation once the running one ends
  PowerAction pendingPowerAction_ = PowerAction::none;
  std::set<std::string> powerGroup_;  // ids of the live runs the pending action belongs to
  RestoreOrchestrator restores_;
  struct Devices {
    std::vector<RegisteredDevice> list;
    std::optional<std::string> error;
    bool loading = false;
  } devices_;
  // The last one runs new backups; earlier ones (built over an API client
  // that initialize replaced) finish the runs they carry. Each keeps the
  // client it was built over alive (declared first, so destroyed last).
  struct OrchestratorSlot {
    std::shared_ptr<BackupApiClient> api;
    std::unique_ptr<BackupOrchestrator> orchestrator;
  };
  std::vector<OrchestratorSlot> orchestrators_;
  // Waiters of cancelAllAndWhenDone.
  struct QuitWait {
    std::function<void()> callback;
    runtime::TimerHandle timer;
  };
  std::vector<std::shared_ptr<QuitWait>> quitWaits_;
  std::shared_ptr<runtime::SerialWork> notificationQueue_;
  bool testingConnectivity_ = false;
  std::vector<std::function<void()>> serviceStatusWaiters_;
  bool serviceProbeInFlight_ = false;
  // PRAGMA data_version when the sets were last compared (-1: never).
  std::int64_t setsDataVersion_ = -1;
  std::unique_ptr<SchedulerService> scheduler_;

  bool heartbeatInFlight_ = false;
  std::optional<SystemTime> lastHeartbeatAt_;
  std::shared_ptr<DirectiveResultStore> directiveResults_ = std::make_shared<DirectiveResultStore>(deps_.db);
  HypervStatus hypervStatus_ = HypervStatus::notDetected;
  SqlServerStatus sqlServerStatus_ = SqlServerStatus::notDetected;
  SystemStateStatus systemStateStatus_ = SystemStateStatus::notDetected;
  BmrStatus bmrStatus_ = BmrStatus::notDetected;
  std::vector<HypervVmInfo> hypervVMs_;

  runtime::TimerHandle heartbeatTimer_;
  runtime::TimerHandle pollTimer_;
  runtime::TimerHandle setSyncTimer_;
  runtime::TimerHandle reportRetryTimer_;
};

}  // namespace corvane
