// Backup-set synchronisation from the window: one at a time, at start-up,
// at sign-in and every 30 minutes while signed in.
#include "services/app_state/app_state.h"
#include "services/app_state/app_state_log.h"
#include "services/jobs/job_backends.h"

namespace corvane {

// Must be called on the loop thread. done runs before this returns when the call is refused or no
// backend exists, otherwise on completion, after the sets were reloaded.
void AppState::syncBackupSetsNow(std::function<void(const std::optional<BackupSetSyncResult>&)> done) {
  assertOnLoop();
  if (setSyncInProgress_) {
    // An empty optional means refused because another run is active; a failed run instead hands
    // over a result with its error set.
    if (done) done(std::nullopt);
    return;
  }
  auto result = std::make_shared<BackupSetSyncResult>();
  auto api = api_;
  if (!api) {
    result->error = "no account backend is configured";
    if (done) done(*result);
    return;
  }
  setSyncInProgress_ = true;
  notify(StateArea::sets);
  // Account and device are copied here, so the background job never reads settings_. A device
  // registered after this point is not seen by this run.
  const std::optional<std::string> account = settings_.accountUserId;
  const std::optional<std::string> device = settings_.deviceId;
  LocalDb* db = &deps_.db;
  const runtime::Clock* clock = &deps_.clock;
  const BackendBuilderFn build = deps_.buildBackend;
  inBackground(
      [api, db, clock, account, device, result, build] {
        try {
          const TakeOverBackendBuilder open = [build](const DestinationConfig& d) {
            return build ? build(d, nullptr) : buildDestinationBackend(d);
          };
          BackupSetSyncService service(*api, *db, [clock] { return clock->localNow(); }, open);
          *result = service.sync(account, device);
        } catch (const std::exception& e) {
          // The exception becomes an ordinary error result, so the completion below still runs and
          // clears the flag.
          logAppState(std::string("backup-set synchronisation failed: ") + e.what());
          *result = BackupSetSyncResult{};
          result->error = e.what();
        }
      },
      [this, result, done = std::move(done)] {
        // Cleared before done and the follow-up below, since either may call syncBackupSetsNow,
        // which would refuse while the flag is set.
        setSyncInProgress_ = false;
        // Conflicts alone change no set; the flag's end is announced either way.
        if (result->changedLocalSets()) {
          // A failed reload must not skip the notification, done or the follow-up run.
          try {
            reloadSets();
          } catch (const std::exception& e) {
            logAppState(std::string("reloading sets failed: ") + e.what());
          }
        }
        notify(StateArea::sets);
        tellOfDroppedDeletions(*result);
        if (done) done(*result);
        // Reset before triggering, so one request gives one extra run. Example: a device
        // registered mid-run was missing from the copied settings; the second run copies them
        // afresh and sends the owner.
        if (setSyncAgain_) {
          setSyncAgain_ = false;
          triggerSyncIfSignedIn();
        }
      });
}

std::string AppState::deviceLabel(const std::string& deviceId) const {
  for (const RegisteredDevice& d : devices_.list) {
    if (sameDeviceId(d.id, deviceId)) return d.displayName();
  }
  // A device not in the loaded list is named by its raw id.
  return "device " + deviceId;
}

void AppState::tellOfDroppedDeletions(const BackupSetSyncResult& result) {
  for (const BackupSetSyncResult::DroppedDeletion& dropped : result.deletionsDropped) {
    logAppState("the deletion of set " + dropped.setId + " made here was dropped: another installation runs it now");
    showNotification("Backup set not deleted at your account",
                     "\"" + dropped.setName + "\" was taken over by " +
                         (dropped.byDevice ? deviceLabel(*dropped.byDevice) : std::string("another device")) +
                         " before this machine could tell your account of its deletion, so your account keeps it: "
                         "that device runs it, its restore points stay, and this machine lists it as that device's set.");
  }
}

void AppState::startSetSync() {
  // Starting twice leaves one timer, with its period counted anew.
  setSyncTimer_.cancel();
  std::weak_ptr<bool> alive = alive_;
  // The first run comes one period after the start: the callers have just
  // run one synchronisation themselves.
  setSyncTimer_ = deps_.loop.runEvery(timings_.setSyncPeriod, [this, alive] {
    // The token is checked first because isLoggedIn() reads this, which may be gone by then.
    if (!alive.lock() || !isLoggedIn()) return;
    syncBackupSetsNow();
  });
}

void AppState::stopSetSync() {
  // Ends later ticks only; a synchronisation already running still completes.
  setSyncTimer_.cancel();
  setSyncTimer_ = {};
}

}  // namespace corvane
