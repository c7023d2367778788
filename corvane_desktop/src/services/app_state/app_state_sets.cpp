// Backup-set management: add, change and delete sets (mirrors refused), the
// deletion with clean-up under the set's run lease, and the end of pauses.
#include <algorithm>

#include "common/errors.h"
#include "platform/paths.h"
#include "services/app_state/app_state.h"
#include "services/app_state/app_state_log.h"
#include "services/jobs/job_backends.h"
#include "services/orchestration/run_lease.h"
#include "services/scheduling/pause_end.h"
#include "services/sync/set_deletion.h"

namespace corvane {

namespace {

// How often a long clean-up rewrites its run lease (it goes stale after 5 minutes).
constexpr std::chrono::minutes kLeaseRefresh{1};

std::string ownerOf(const BackupSet& set) { return set.owningDeviceId().value_or("unknown"); }

}  // namespace

std::string AppState::newBackupSetId(std::int64_t nowMs) {
  return deps_.db.newBackupSetId(std::to_string(nowMs));
}

void AppState::addBackupSet(const BackupSet& set) {
  assertOnLoop();
  bool saved = false;
  deps_.db.db().transaction([&] {
    // The id may be a mirror's already: saving would replace the owner's set.
    const std::optional<BackupSet> stored = deps_.db.getBackupSet(set.id());
    const BackupSet& mirror = stored && stored->ownedByAnotherDevice() ? *stored : set;
    if (mirror.ownedByAnotherDevice()) {
      logAppState("refusing to mutate remote-mirror set " + set.id() + " (owned by " + ownerOf(mirror) + ")");
      return;
    }
    std::optional<std::string> owner = set.owningDeviceId();
    if (!owner) owner = settings_.deviceId;
    BackupSet fresh = set.copyWith({.owningDeviceId = owner, .remoteDirty = true});
    if (stored) {
      // A new set never replaces a stored one: its id (the clock's
      // milliseconds) steps on, as the command line's create does.
      Json row = fresh.toJson();
      row["id"] = deps_.db.freeBackupSetId(set.id());
      fresh = BackupSet::fromJson(row);
    }
    deps_.db.saveBackupSet(fresh);
    saved = true;
  });
  if (!saved) return;
  reloadSets();
  notify(StateArea::sets);
  triggerSyncIfSignedIn();
}

void AppState::updateBackupSet(const BackupSet& set) {
  assertOnLoop();
  bool saved = false;
  deps_.db.db().transaction([&] {
    const std::optional<BackupSet> stored = deps_.db.getBackupSet(set.id());
    const BackupSet& mirror = stored && stored->ownedByAnotherDevice() ? *stored : set;
    if (mirror.ownedByAnotherDevice()) {
      logAppState("refusing to mutate remote-mirror set " + set.id() + " (owned by " + ownerOf(mirror) + ")");
      return;
    }
    BackupSetChanges changes{.remoteDirty = true};
    if (stored) {
      // Only runs write the last-run fields: a page holding an older copy of
      // the set must not wipe the result of a run that ended meanwhile.
      changes.lastRun = stored->lastRun();
      changes.lastRunStatus = stored->lastRunStatus();
      changes.lastRunLogPath = stored->lastRunLogPath();
      changes.fileCount = stored->fileCount();
      changes.totalSizeBytes = stored->totalSizeBytes();
      changes.lastSyncedAt = stored->lastSyncedAt();
      if (!set.owningDeviceId()) changes.owningDeviceId = stored->owningDeviceId();
    }
    deps_.db.saveBackupSet(set.copyWith(changes));
    saved = true;
  });
  if (!saved) return;
  reloadSets();
  notify(StateArea::sets);
  triggerSyncIfSignedIn();
}

void AppState::removeBackupSet(const std::string& setId, std::function<void(std::exception_ptr)> done) {
  assertOnLoop();
  auto listed = std::find_if(backupSets_.begin(), backupSets_.end(), [&](const BackupSet& s) { return s.id() == setId; });
  if (listed == backupSets_.end()) throw StateError("backup set " + setId + " not found");
  const BackupSet set = deps_.db.getBackupSet(setId).value_or(*listed);
  if (set.ownedByAnotherDevice()) {
    logAppState("refusing to delete remote-mirror set " + setId + " (owned by " + ownerOf(set) + ")");
    if (done) done(nullptr);
    return;
  }
  // The road the command line takes too (set_deletion.h): the account is
  // told first, and when it refuses the set stays whole for another try;
  // signed out, the deletion waits for the next synchronisation.
  const bool withAccount = isLoggedIn() && settings_.accountUserId && !settings_.accountUserId->empty() && api_;
  auto api = withAccount ? api_ : nullptr;
  LocalDb* db = &deps_.db;
  auto result = std::make_shared<SetDeletionResult>();
  auto error = std::make_shared<std::exception_ptr>();
  inBackground(
      [api, db, set, result, error] {
        try {
          *result = deleteOwnBackupSet(*db, api.get(), set, /*keepWhenAccountUnreachable=*/true);
        } catch (...) {
          *error = std::current_exception();
        }
      },
      [this, setId, result, error, done] {
        if (*error) {
          logAppState("deleting set " + setId + " failed: " + errorTextOf(*error));
        } else if (result->outcome == SetDeletionOutcome::keptLocalRow) {
          logAppState("remote delete of " + setId + " failed: " + result->accountError + " \u2014 keeping local row");
        } else if (result->outcome == SetDeletionOutcome::recordedForSync) {
          logAppState("set " + setId + " deleted here; the account is told at the next synchronisation");
        } else if (result->outcome == SetDeletionOutcome::takenOverElsewhere) {
          logAppState("set " + setId + " not deleted: " + result->refusal);
        }
        try {
          reloadSets();
        } catch (const std::exception& e) {
          logAppState(std::string("reloading sets failed: ") + e.what());
        }
        notify(StateArea::sets);
        if (done) done(*error);
      });
}

void AppState::removeBackupSetWithCleanup(
    const std::string& setId, const BackupSetCleanupOptions& options,
    std::function<void(std::exception_ptr, const BackupSetCleanupReport&)> done) {
  assertOnLoop();
  auto listed = std::find_if(backupSets_.begin(), backupSets_.end(), [&](const BackupSet& s) { return s.id() == setId; });
  if (listed == backupSets_.end()) throw StateError("backup set " + setId + " not found");
  const BackupSet set = deps_.db.getBackupSet(setId).value_or(*listed);

  // No run of the set may start or go on while its data is deleted: this
  // window's runs are asked first, then the run lease that every process
  // (window, background runner, command line) takes for each run is held
  // for the whole clean-up.
  const std::string running = "Backup set \"" + set.name() + "\" is running; delete it once the run has ended";
  if (isSetRunning(setId)) throw StateError(running);
  std::shared_ptr<RunLease> lease;
  try {
    lease = RunLease::acquire(deps_.db, set, "gui-cleanup-" + std::to_string(deps_.host.pid), deps_.clock.now());
  } catch (const StateError&) {
    throw StateError(running);
  }

  BackupSetCleanupContext context;
  context.storagePrefixId = settings_.storagePrefixId();
  context.applicationMbps = settings_.bandwidthLimitMbps;
  context.buildBackend = deps_.buildBackend;
  try {
    context.runLogsDir = paths::userDataDir() / "diagnostic-runs";
  } catch (const std::exception& e) {
    logAppState(std::string("no run-log folder: ") + e.what());
  }
  auto api = isLoggedIn() ? api_ : nullptr;
  context.api = api.get();
  context.installations = deps_.db.installations();
  const runtime::Clock* clock = &deps_.clock;
  auto lastRefresh = std::make_shared<SystemTime>(clock->now());
  context.keepAlive = [lease, clock, lastRefresh] {
    const SystemTime now = clock->now();
    if (now - *lastRefresh < kLeaseRefresh) return;
    *lastRefresh = now;
    lease->refresh(now);
  };
  // An own set goes at the backend first, as removeBackupSet deletes it: when
  // the backend keeps it, nothing is deleted here either and the set stays
  // whole for another try. The local row goes next, before the slow steps,
  // so no synchronisation meanwhile pushes the set back to the backend.
  const bool withAccount = api && settings_.accountUserId && !settings_.accountUserId->empty();

  LocalDb* db = &deps_.db;
  auto failure = std::make_shared<std::exception_ptr>();
  auto remoteFailed = std::make_shared<bool>(false);
  auto refusedHere = std::make_shared<bool>(false);
  auto report = std::make_shared<BackupSetCleanupReport>();
  inBackground(
      [set, options, context, api, db, withAccount, failure, remoteFailed, refusedHere, report] {
        try {
          if (set.ownedByAnotherDevice()) {
            // Another device's set goes from this machine only.
            db->deleteBackupSet(set.id());
          } else {
            // Before anything is deleted: a destination holding the set for
            // an installation that took it over refuses the whole deletion.
            if (options.wipeBackupData) {
              if (const std::optional<std::string> refusal = takenOverWipeRefusal(*db, set, context)) {
                *refusedHere = true;
                throw StateError(*refusal);
              }
            }
            const SetDeletionResult deleted =
                deleteOwnBackupSet(*db, withAccount ? api.get() : nullptr, set, /*keepWhenAccountUnreachable=*/true);
            if (deleted.outcome == SetDeletionOutcome::keptLocalRow) {
              *remoteFailed = true;
              throw StateError(deleted.accountError);
            }
            if (deleted.outcome == SetDeletionOutcome::takenOverElsewhere) {
              *refusedHere = true;
              throw StateError(deleted.refusal);
            }
          }
        } catch (...) {
          *failure = std::current_exception();
          return;
        }
        *report = cleanUpBackupSet(set, options, context);
      },
      [this, setId, lease, failure, remoteFailed, refusedHere, report, done] {
        const std::exception_ptr error = *failure;
        if (error && *remoteFailed) {
          report->accountRefused = true;
          logAppState("remote delete of " + setId + " failed: " + errorTextOf(error) + " \u2014 keeping local row");
        } else if (error && *refusedHere) {
          report->refusedHere = true;
          logAppState("set " + setId + " not deleted: " + errorTextOf(error));
        } else if (error) {
          logAppState("deleting set " + setId + " failed: " + errorTextOf(error));
        }
        for (const std::string& line : report->errors) logAppState("clean-up of " + setId + ": " + line);
        lease->release();
        try {
          reloadSets();
        } catch (const std::exception& e) {
          logAppState(std::string("reloading sets failed: ") + e.what());
        }
        notify(StateArea::sets);
        if (done) done(error, *report);
      });
}

int AppState::autoResumeExpiredPauses() {
  assertOnLoop();
  const int resumed = static_cast<int>(endExpiredPauses(deps_.db, deps_.clock.now()).size());
  // The list is reloaded on every pass, so the scheduler also sees sets that
  // other processes (the command line, the background runner) wrote; the
  // pages hear of it only when something changed.
  std::vector<BackupSet> fresh = deps_.db.getBackupSets();
  if (!sameSets(fresh, backupSets_)) adoptScheduledSets(std::move(fresh));
  return resumed;
}

void AppState::adoptScheduledSets(std::vector<BackupSet> sets) {
  assertOnLoop();
  backupSets_ = std::move(sets);
  ++setsGeneration_;
  notify(StateArea::sets);
}

void AppState::triggerSyncIfSignedIn() {
  // Skipped by syncBackupSetsNow itself while one runs.
  if (!isLoggedIn() || !settings_.accountUserId || settings_.accountUserId->empty()) return;
  syncBackupSetsNow();
}

void AppState::takeOverBackupSet(
    const std::string& setId, std::function<void(std::exception_ptr, const std::optional<SetTakeOverResult>&)> done) {
  assertOnLoop();
  auto listed = std::find_if(backupSets_.begin(), backupSets_.end(), [&](const BackupSet& s) { return s.id() == setId; });
  if (listed == backupSets_.end()) throw StateError("backup set " + setId + " not found");
  const BackupSet set = deps_.db.getBackupSet(setId).value_or(*listed);
  const SetTakeOverContext context{.accountUserId = isLoggedIn() ? settings_.accountUserId : std::nullopt,
                                   .deviceId = settings_.deviceId,
                                   .storagePrefixId = settings_.storagePrefixId(),
                                   .deviceName = deviceName()};
  auto api = api_;
  LocalDb* db = &deps_.db;
  const BackendBuilderFn build = deps_.buildBackend;
  auto failure = std::make_shared<std::exception_ptr>();
  auto result = std::make_shared<std::optional<SetTakeOverResult>>();
  inBackground(
      [set, context, api, db, build, failure, result] {
        try {
          if (!api) throw StateError("Sign in first: taking \"" + set.name() + "\" over is recorded at the account.");
          const TakeOverBackendBuilder open = [build](const DestinationConfig& d) {
            return build ? build(d, nullptr) : buildDestinationBackend(d);
          };
          *result = corvane::takeOverBackupSet(
              *db, *api, set, context,
              [open](const BackupSet& s, const std::string& user) { return lookForLiveRuns(s, user, open); }, open);
        } catch (...) {
          *failure = std::current_exception();
        }
      },
      [this, failure, result, done] {
        if (*failure) {
          logAppState("taking a set over was refused: " + errorTextOf(*failure));
        } else {
          reloadSets();
          notify(StateArea::sets);
        }
        if (done) done(*failure, *result);
      });
}

}  // namespace corvane
