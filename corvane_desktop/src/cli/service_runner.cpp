#include "cli/service_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <future>
#include <iostream>
#include <thread>

#include "api/backend_endpoint.h"
#include "api/backup_api_client.h"
#include "cli/service_log.h"
#include "cli/visible_output.h"
#include "common/errors.h"
#include "platform/owner_only.h"
#include "platform/paths.h"
#include "services/app_state/shared_token_refresh.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/jobs/job_backends.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/machine_keystore.h"
#include "services/orchestration/backup_orchestrator.h"
#include "services/orchestration/failed_scheduled_starts.h"
#include "services/orchestration/interrupted_jobs.h"
#include "services/orchestration/run_lease.h"
#include "services/rotation/dek_rotation_service.h"
#include "services/runtime/thread_executor.h"
#include "services/runtime/thread_loop.h"
#include "services/scheduling/due_pass.h"
#include "services/scheduling/due_rule.h"
#include "services/scheduling/pause_end.h"
#include "services/sync/account_set_row.h"
#include "services/sync/set_take_over.h"
#include "services/sync/take_over_journal.h"

namespace corvane {

namespace {

constexpr const char* kPublicApiKeySetting = "supabase_anon_key";
// "<outcome>|<next_due_at>" of the last due rotation's recorded event.
constexpr const char* kRotationDueRecordedSetting = "dek_rotation_due_recorded";
constexpr const char* kLockedForService =
    "Backup encryption is locked for the background service. Turn on \"Stay unlocked between sessions\" or run this "
    "backup from the window.";

bool keyLockedForService() {
  EncryptionKeyService& keys = EncryptionKeyService::instance();
  try {
    return keys.isConfigured() && !keys.isUnlocked();
  } catch (const std::exception&) {
    return true;  // unknown: never risk plain content
  }
}

// The runners of this build, each refusing first when the machine's backups
// are encrypted and this process holds no key.
RunnerFactory guardedRunners(const RunnerFactory& base) {
  RunnerFactory out;
  for (const std::string& type : base.types()) {
    RunnerKind kind = *base.find(type);
    if (kind.runOne) {
      kind.runOne = [inner = kind.runOne](const RunnerRequest& request, std::shared_ptr<BackupBackend> backend) {
        if (keyLockedForService()) throw StateError(kLockedForService);
        return inner(request, std::move(backend));
      };
    } else {
      kind.runAll = [inner = kind.runAll](const RunnerRequest& request, const std::vector<DestinationTarget>& targets) {
        if (keyLockedForService()) throw StateError(kLockedForService);
        return inner(request, targets);
      };
    }
    out.add(std::move(kind));
  }
  return out;
}

// Blocks SIGINT and SIGTERM for every thread started after it and turns them
// into a stop request; the runner finishes its pass first.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    thread_ = std::thread([this] {
      int signal = 0;
      while (sigwait(&set_, &signal) == 0) {
        if (quitting_) return;
        request();
      }
    });
  }
  ~StopSignals() {
    quitting_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

  void request() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
  }
  bool stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }
  // Waits up to `d`; true when a stop was requested.
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    return wake_.wait_for(lock, d, [this] { return stop_; });
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
  std::atomic<bool> quitting_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

class Service {
 public:
  Service(const ServiceRunnerOptions& options, ServiceLog& log, StopSignals& signals)
      : clock_(options.clock ? *options.clock : runtime::SystemClock::instance()),
        runners_(guardedRunners(options.runners ? *options.runners : defaultRunnerFactory())),
        period_(options.passPeriod),
        lockedGrace_(options.lockedGrace),
        maxPasses_(options.maxPasses),
        log_(log),
        signals_(signals),
        owner_(RunLease::ownerFor("service")) {}

  int run() {
    runtime::ThreadExecutor executor(4);
    runtime::ThreadLoop loop;
    bootstrapApi();
    OrchestratorOptions options;
    options.leaseOwner = owner_;
    options.accountOwner = accountOwnerLookThrough(api_.get());
    OrchestratorSeams hooks;
    // No window here: notifications become log lines.
    hooks.notify = [this](RunNotice, const std::string& title, const std::string& body) {
      log_.info(title + ": " + body);
    };
    orchestrator_ = std::make_unique<BackupOrchestrator>(loop, clock_, executor, db_, runners_, api_.get(), options,
                                                         hooks);
    loop_ = &loop;

    std::atomic<bool> passesDone{false};
    std::thread passes([&] {
      passLoop();
      passesDone = true;
      loop.post([] {});  // wakes the loop to see it
    });
    loop.runUntil([&] { return passesDone.load(); });
    passes.join();
    orchestrator_.reset();
    return 0;
  }

 private:
  // Commands an earlier runner left "running" when it was stopped or killed
  // are marked failed once, before this runner takes any command. A sweep
  // that fails (a locked database) is tried again at the start of every
  // pass until it succeeds, so no command stays "running" for good.
  void markInterruptedCommands() {
    if (interruptedSwept_) return;
    try {
      const int interrupted = db_.db().execute(
          "UPDATE service_commands SET status = 'failed', result = ?, processed_at = ? WHERE status = 'running'",
          {"Interrupted: the background service stopped while running it", clock_.localNow().toIsoString()});
      if (interrupted > 0) log_.info("Marked " + std::to_string(interrupted) + " interrupted command(s) failed");
      interruptedSwept_ = true;
    } catch (const std::exception& e) {
      log_.error(std::string("Could not mark interrupted commands (tried again on the next pass): ") + e.what());
    }
  }

  void passLoop() {
    markInterruptedCommands();
    try {
      resumeCheckAtStart();
    } catch (const std::exception& e) {
      log_.error(std::string("Background DEK rotation resume check failed: ") + e.what());
    }
    int passes = 0;
    while (!signals_.stopping()) {
      try {
        if (!followDatabaseFile()) {
          if (maxPasses_ > 0 && ++passes >= maxPasses_) break;
          signals_.waitFor(period_);
          continue;
        }
        recoverInterruptedRuns();
        failedStarts_.writePending();
        refreshApi();
        settleTakeOvers();
        markInterruptedCommands();
        // Commands wait while earlier ones may still read "running".
        if (interruptedSwept_) processCommands();
        runDueBackups();
        scheduledRotationCheck();
        db_.clearOldCommands();
      } catch (const std::exception& e) {
        log_.error(std::string("Service loop error: ") + e.what());
      }
      if (maxPasses_ > 0 && ++passes >= maxPasses_) break;
      // The period in one-second steps (shorter ones for a test period),
      // left as soon as a stop is asked for.
      auto left = period_;
      while (left.count() > 0 && !signals_.stopping()) {
        const auto step = std::min(left, std::chrono::milliseconds(1000));
        if (signals_.waitFor(step)) break;
        left -= step;
      }
    }
    log_.info("Service stopping gracefully");
  }

  // Files deleted, emptied or replaced under the runner would keep it on a
  // database nobody else sees: commands queued in the new file never run,
  // and its close would write stale pages over the new one. The runner
  // closes its connection without writing and moves to the database now at
  // the path. It makes none where there is none, and takes no empty or
  // foreign file: it stops using the database, says so once per cause, and
  // looks again at each pass. False while it has no database.
  bool followDatabaseFile() {
    try {
      if (db_.reopenIfReplaced()) {
        log_.info("The database " + db_.db().path() +
                  " was replaced or deleted while the runner had it open; reopened the file now there");
      }
      databaseRefusal_.clear();
      return true;
    } catch (const StateError& e) {
      if (databaseRefusal_ != e.what()) {
        databaseRefusal_ = e.what();
        log_.error("The runner stopped using the database, which was emptied, replaced or deleted while it had it "
                   "open, and makes no new one; it looks again at each pass: " +
                   databaseRefusal_);
      }
      return false;
    }
  }

  void bootstrapApi() {
    try {
      const AppSettings settings = db_.loadSettings();
      if (!settings.supabaseUrl || settings.supabaseUrl->empty()) {
        log_.info("No account backend address is stored; backups run without reports until one is");
        return;
      }
      BackendEndpoint endpoint = BackendEndpoint::fromSettings(settings.supabaseUrl, db_.getSetting(kPublicApiKeySetting));
      BackupApiClientOptions callbacks;
      callbacks.onTokensRefreshed = [this](const std::string& access, const std::string& refresh) {
        db_.saveSetting("access_token", access);
        db_.saveSetting("refresh_token", refresh);
      };
      callbacks.readStoredTokens = [this] {
        return StoredTokens{db_.getSetting("access_token"), db_.getSetting("refresh_token")};
      };
      // Refreshes are serialised with the window's and the other processes' (single-use refresh tokens).
      api_ = sharedRefreshClient(endpoint, db_, RunLease::ownerFor("service"), std::move(callbacks));
      refreshApi();
    } catch (const std::exception& e) {
      log_.error(std::string("Bootstrap failed: ") + e.what());
    }
  }

  // Takes over the tokens the window, the command line or this client stored.
  void refreshApi() {
    if (!api_) return;
    const AppSettings settings = db_.loadSettings();
    if (settings.accessToken && !settings.accessToken->empty()) api_->setAuth(*settings.accessToken, settings.refreshToken);
    if (settings.deviceKey && !settings.deviceKey->empty()) api_->setDeviceKey(settings.deviceKey);
  }

  // A take-over cut short on this machine (the process that made it
  // killed, the account's answer lost) is finished or undone as soon as the
  // account can tell; until then the set runs nowhere.
  void settleTakeOvers() {
    if (!api_ || pendingTakeOvers(db_).empty()) return;
    const TakeOverBackendBuilder open = [](const DestinationConfig& d) { return buildDestinationBackend(d); };
    for (const SettledTakeOver& settled : settleCutShortTakeOvers(db_, *api_, open)) {
      if (settled.outcome == SettledTakeOver::Outcome::finished) {
        log_.info("\"" + settled.setName + "\" was taken over by this machine, as the account holds it; it runs here now");
      } else if (settled.outcome == SettledTakeOver::Outcome::undone) {
        log_.info("The take-over of \"" + settled.setName +
                  "\" begun here is not recorded at the account; its owner records were put back");
      }
    }
  }

  // Runs the set through the orchestrator and waits for its end.
  struct RunResult {
    std::exception_ptr refusal;
    std::optional<RunOutcome> outcome;
  };
  RunResult runAndWait(const BackupSet& set) {
    prepareKeys();
    auto done = std::make_shared<std::promise<RunResult>>();
    std::future<RunResult> result = done->get_future();
    loop_->post([this, set, done] {
      orchestrator_->runBackup(
          set,
          [done](const BackupJob*, std::exception_ptr refusal) {
            if (refusal) done->set_value(RunResult{refusal, std::nullopt});
          },
          [done](RunOutcome&& outcome) { done->set_value(RunResult{nullptr, std::move(outcome)}); });
    });
    RunResult r = result.get();
    if (r.outcome) {
      const BackupJob& job = r.outcome->job;
      if (r.outcome->recordError) {
        log_.error("Backup " + set.name() + " failed: " + r.outcome->recordErrorText());
      } else if (job.status() == "completed" && job.errorMessage() && !job.errorMessage()->empty()) {
        // Stored its point, but left something out: not a plain success.
        log_.error("Backup " + set.name() + " finished with a warning: " + std::to_string(job.filesProcessed()) +
                   " files, " + std::to_string(job.bytesUploaded()) + " bytes; " + *job.errorMessage());
      } else if (job.status() == "completed") {
        log_.info("Backup " + set.name() + " finished: " + std::to_string(job.filesProcessed()) + " files, " +
                  std::to_string(job.bytesUploaded()) + " bytes");
      } else {
        log_.error("Backup " + set.name() + " failed: " + job.errorMessage().value_or("unknown error"));
      }
    }
    return r;
  }

  // Nobody types a pass phrase here: the data key comes from the machine
  // keystore ("Stay unlocked between sessions"), read again when the
  // keystore changed (a rotation, a reset) since it was last read. Without
  // it an encrypted set's run is refused by its runner.
  void prepareKeys() {
    std::error_code ec;
    const std::filesystem::path path = ServiceScopedKeystore::resolvePath();
    const bool present = std::filesystem::exists(path, ec);
    const auto stamp = present ? std::filesystem::last_write_time(path, ec) : std::filesystem::file_time_type{};
    EncryptionKeyService& keys = EncryptionKeyService::instance();
    if (!present || (keys.isUnlocked() && stamp == keystoreStamp_)) return;
    keystoreStamp_ = stamp;
    if (keys.unlockFromServiceKeystore()) log_.info("Data key unlocked from the service keystore");
  }

  void processCommands() {
    for (const Json& row : db_.pendingCommands()) {
      const std::int64_t id = row.value("id", std::int64_t{0});
      const std::string command = row.value("command", "");
      // Claimed before it runs: another reader of the queue skips it.
      if (db_.db().execute("UPDATE service_commands SET status = 'running' WHERE id = ? AND status = 'pending'",
                           {id}) != 1) {
        continue;
      }
      log_.info("Processing command #" + std::to_string(id) + ": " + command);
      std::string result, status = "done";
      try {
        const Json payload = row.contains("payload_parsed") ? row["payload_parsed"] : Json::object();
        if (command == "ping") {
          result = "pong";
        } else if (command == "run_backup") {
          std::tie(result, status) = runBackupCommand(payload);
        } else if (command == "run_all_backups") {
          std::tie(result, status) = runAllBackupsCommand();
        } else {
          result = "Unknown command: " + command;
          status = "failed";
        }
      } catch (const std::exception& e) {
        log_.error("Command " + command + " (#" + std::to_string(id) + ") failed: " + e.what());
        result = e.what();
        status = "failed";
      }
      db_.markCommandProcessed(id, result, status);
    }
  }

  // The payload's "set_id": a text, or a whole number written as a number
  // (the id then is its decimal text); anything else counts as missing.
  static std::optional<std::string> payloadSetId(const Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find("set_id");
    if (it == payload.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return it->dump();
    return std::nullopt;
  }

  // Every enabled set, one after another. Only when each of them ran and
  // succeeded is the command "ok"; otherwise its result names each set that
  // did not run or failed, with why, and the command is marked failed.
  std::pair<std::string, std::string> runAllBackupsCommand() {
    Json notRun = Json::array(), failed = Json::array();
    for (const BackupSet& set : db_.getBackupSets()) {
      if (!set.enabled()) continue;
      // Another device's set is never run here; it is no set that failed to run.
      if (set.ownedByAnotherDevice()) {
        log_.info("Skip " + set.name() + ": owned by another device");
        continue;
      }
      RunResult r = runAndWait(set);
      if (r.refusal) {
        log_.info("run_all_backups: " + set.name() + " did not run: " + exceptionWhat(r.refusal));
        notRun.push_back({{"set_id", set.id()}, {"set_name", set.name()}, {"reason", exceptionWhat(r.refusal)}});
      } else if (!r.outcome->succeeded()) {
        const BackupJob& job = r.outcome->job;
        failed.push_back({{"set_id", set.id()},
                          {"set_name", set.name()},
                          {"job_id", job.id()},
                          {"status", r.outcome->recordError ? std::string("failed") : job.status()},
                          {"reason", r.outcome->recordError ? r.outcome->recordErrorText()
                                                            : job.errorMessage().value_or("unknown error")}});
      }
    }
    if (notRun.empty() && failed.empty()) return {"ok", "done"};
    return {Json{{"not_run", notRun}, {"failed", failed}}.dump(), "failed"};
  }

  std::pair<std::string, std::string> runBackupCommand(const Json& payload) {
    const std::optional<std::string> id = payloadSetId(payload);
    if (!id) return {"Missing set_id", "failed"};
    const std::string setId = *id;
    for (const BackupSet& set : db_.getBackupSets()) {
      if (set.id() != setId) continue;
      RunResult r = runAndWait(set);
      if (r.refusal) {
        log_.info("run_backup: " + set.name() + " did not run: " + exceptionWhat(r.refusal));
        return {exceptionWhat(r.refusal), "failed"};
      }
      const BackupJob& job = r.outcome->job;
      if (r.outcome->recordError) return {"Job " + job.id() + " failed: " + r.outcome->recordErrorText(), "failed"};
      if (job.status() == "completed") return {Json{{"job_id", job.id()}, {"status", job.status()}}.dump(), "done"};
      return {"Job " + job.id() + " " + job.status() + ": " + job.errorMessage().value_or("unknown error"), "failed"};
    }
    log_.error("run_backup: set " + setId + " not found");
    return {"Backup set " + setId + " not found", "failed"};
  }

  void runDueBackups() {
    const SystemTime now = clock_.now();
    // Pauses that have ended are lifted here as the window does, so a machine
    // without the window does not keep a set paused for ever.
    for (const BackupSet& set : endExpiredPauses(db_, now))
      log_.info("Pause of " + set.name() + " ended; it runs on its schedule again");
    std::vector<BackupSet> sets = db_.getBackupSets();
    // Named on every pass: a set whose row is damaged runs without what
    // could not be read, or not at all.
    for (const LocalDb::UnreadableSetRow& d : db_.unreadableSets()) {
      log_.error("Backup set \"" + d.name + "\" (id " + d.id + ") " +
                 (d.skipped ? "cannot be read and does not run: " : "is read without what cannot be read: ") +
                 d.detail);
    }
    noteLastRunsInFuture(sets, now);
    db_.cleanScheduleLocks();
    DuePassSeams hooks;
    hooks.start = [this](const BackupSet& set, const std::string& key) {
      log_.info("Scheduled run: " + set.name() + " (" + key + ")");
      // A refusal (another process holds the set, a type without a runner)
      // goes to the pass as its own text, so the log says why.
      if (RunResult r = runAndWait(set); r.refusal) {
        failedStarts_.record(set, key, r.refusal);
        std::rethrow_exception(r.refusal);
      }
      return true;
    };
    hooks.ownClaim = [this](const std::string& setId, const std::string& key) {
      return keptClaims_.count(setId + "|" + key) > 0;
    };
    hooks.log = [this](const std::string& line) { log_.info(line); };
    hooks.defer = [this, now](const BackupSet& set, const std::string& key) {
      prepareKeys();
      if (!keyLockedForService()) return false;
      const auto [it, first] = lockedSince_.emplace(set.id() + "|" + key, now);
      if (first) {
        log_.info("Skip " + set.name() + " for now: encryption is locked for the background service; the window may "
                  "run " + key + " first");
      }
      return now - it->second < lockedGrace_;
    };
    std::vector<DueSlot> anotherDevices;
    // Claims name this process as its run leases do, so that a claim whose
    // runner was killed in the middle of its slot is known for a dead one's.
    const std::string claimOwner = RunLease::holderText(owner_);
    const std::vector<DuePassEntry> entries = runDuePass(db_, sets, now, claimOwner, hooks, &anotherDevices);
    // Due by its owner's schedule, never run here: said once per slot.
    for (const DueSlot& slot : anotherDevices) {
      if (!otherDeviceSlotsNoted_.insert(slot.set.id() + "|" + slot.key).second) continue;
      if (slot.set.takenOverFromHereAt()) {
        log_.info("Skip " + slot.set.name() + " (" + slot.key + "): it was taken over by " +
                  (slot.set.owningDeviceId() ? "device " + *slot.set.owningDeviceId() : std::string("another device")) +
                  " on " + slot.set.takenOverFromHereAt()->toIsoString() +
                  "; that installation runs it now and this machine no longer backs it up");
        continue;
      }
      log_.info("Skip " + slot.set.name() + " (" + slot.key + "): it is another device's set (owned by " +
                slot.set.owningDeviceId().value_or("an unknown device") +
                "), made on another machine; that device runs it");
    }
    for (const DuePassEntry& entry : entries) {
      if (entry.outcome == DuePassOutcome::claimedElsewhere) {
        log_.info("Skip " + entry.setName + ": GUI already claimed " + entry.key);
      }
      // A claim kept by a start that failed is this runner's own: the slot
      // is started again on the next pass, not left to "another process".
      const std::string slot = entry.setId + "|" + entry.key;
      if (entry.outcome == DuePassOutcome::startFailed && entry.claimKept) {
        keptClaims_.insert(slot);
      } else if (entry.outcome == DuePassOutcome::started) {
        keptClaims_.erase(slot);
      }
    }
  }

  // A last run dated ahead of the clock counts as no run in its slot (the
  // due rule); said once per set and date, not on every pass.
  void noteLastRunsInFuture(const std::vector<BackupSet>& sets, SystemTime now) {
    for (const BackupSet& set : sets) {
      if (!lastRunInFuture(set, now) || set.ownedByAnotherDevice()) continue;
      const std::string lastRun = set.lastRun()->toIsoString();
      if (!futureLastRunsNoted_.insert(set.id() + "|" + lastRun).second) continue;
      log_.info("The last run of " + set.name() + " is dated in the future (" + lastRun +
                "); it runs on its schedule as if it had not run in this slot");
    }
  }

  // Job rows left "running" by a process that ended (killed, crashed) are
  // marked failed; a live run's row stays.
  void recoverInterruptedRuns() {
    for (const std::string& line : markInterruptedJobs(db_, clock_.now())) log_.info(line);
  }

  // Records an audit event once per process and reason (the resume check at
  // start runs once per process anyway).
  void recordOnce(const std::string& reason, const std::string& detail, EncryptionAuditOutcome outcome, Json metadata) {
    if (!recorded_.insert(reason).second) return;
    metadata["service_pid"] = static_cast<std::int64_t>(::getpid());
    try {
      EncryptionAuditService::instance().record(detail, outcome, EncryptionAuditEventType::rotationProgress, metadata);
    } catch (const std::exception& e) {
      log_.error(std::string("Audit event not recorded: ") + e.what());
    }
  }

  // An interrupted rotation is not resumed here: the service keystore holds
  // the current key only, never the previous one a resume needs.
  void resumeCheckAtStart() {
    const std::optional<std::string> rotation = db_.activeDekRotationId();
    if (!rotation) return;
    if (!EncryptionKeyService::instance().isBackgroundRotationAllowed()) {
      log_.info("Active DEK rotation found but background-rotation policy is OFF — skipping. User must open the "
                "GUI + click Resume.");
      recordOnce("resume:policy_disabled", "Service-mode auto-resume declined: background-rotation policy is OFF",
                 EncryptionAuditOutcome::failure, Json{{"rotation_id", *rotation}, {"reason", "policy_disabled"}});
      return;
    }
    log_.info("Active DEK rotation " + *rotation +
              " found; the background service cannot resume it (the previous key is not in the service keystore). "
              "The user must open the GUI + click Resume.");
    recordOnce("resume:previous_key_unavailable",
               "Service-mode auto-resume declined: the previous key is not available to the service",
               EncryptionAuditOutcome::failure, Json{{"rotation_id", *rotation}, {"reason", "previous_key_unavailable"}});
  }

  // Records a due rotation's event once per due interval and outcome: the
  // interval is named by its next_due_at, and the mark is kept in the
  // settings, so neither the next pass nor a restarted runner records it
  // again; a new interval (a rotation done, the schedule changed) or another
  // outcome records anew. Answers whether it recorded.
  bool recordOncePerInterval(const std::string& reason, const Json& nextDue, const std::string& detail,
                             EncryptionAuditOutcome outcome, Json metadata) {
    const std::string mark = reason + "|" + (nextDue.is_string() ? nextDue.get<std::string>() : std::string("none"));
    if (db_.getSetting(kRotationDueRecordedSetting) == mark) return false;
    metadata["service_pid"] = static_cast<std::int64_t>(::getpid());
    try {
      EncryptionAuditService::instance().record(detail, outcome, EncryptionAuditEventType::rotationProgress, metadata);
    } catch (const std::exception& e) {
      log_.error(std::string("Audit event not recorded: ") + e.what());
      return false;  // tried again at the next pass
    }
    db_.saveSetting(kRotationDueRecordedSetting, mark);
    return true;
  }

  void scheduledRotationCheck() {
    try {
      if (db_.activeDekRotationId()) return;
      DekRotationService& rotation = DekRotationService::instance();
      const DekRotationScheduleInfo schedule = rotation.getSchedule();
      if (!schedule.isDueAt(clock_.now())) return;
      const Json nextDue = schedule.nextDueAt ? Json(utcIsoString(*schedule.nextDueAt)) : Json();
      if (!EncryptionKeyService::instance().isBackgroundRotationAllowed()) {
        recordOncePerInterval("policy_disabled", nextDue,
                              "Scheduled DEK rotation declined: background-rotation policy is OFF",
                              EncryptionAuditOutcome::failure,
                              Json{{"reason", "policy_disabled"}, {"next_due_at", nextDue}});
        return;
      }
      if (!EncryptionKeyService::instance().unlockFromServiceKeystore()) {
        recordOncePerInterval("keystore_unreadable", nextDue,
                              "Scheduled DEK rotation declined: service keystore missing or unreadable",
                              EncryptionAuditOutcome::failure,
                              Json{{"reason", "keystore_unreadable"}, {"next_due_at", nextDue}});
        return;
      }
      if (!recordOncePerInterval("due", nextDue,
                                 "Scheduled DEK rotation due — auto-resume waiting for next user-initiated rotation",
                                 EncryptionAuditOutcome::success,
                                 Json{{"event", "rotation_auto_scheduled"}, {"next_due_at", nextDue},
                                      {"schedule_days", schedule.scheduleDays}}))
        return;
      log_.info("Scheduled DEK rotation due (next_due_at=" + nextDue.dump() + ", days=" +
                std::to_string(schedule.scheduleDays) +
                "). Audit event recorded; user must initiate the rotation from the encryption screen so the "
                "passphrase-based key derivation can run.");
    } catch (const std::exception& e) {
      log_.error(std::string("Scheduled DEK rotation check crashed: ") + e.what());
    }
  }

  const runtime::Clock& clock_;
  const RunnerFactory runners_;
  const std::chrono::milliseconds period_;
  const std::chrono::milliseconds lockedGrace_;
  std::map<std::string, SystemTime> lockedSince_;  // "<set id>|<key>" -> first seen due
  std::set<std::string> futureLastRunsNoted_;      // "<set id>|<last run>" already logged
  std::set<std::string> otherDeviceSlotsNoted_;    // "<set id>|<schedule key>" of another device's set, logged
  std::set<std::string> keptClaims_;               // "<set id>|<key>": own claims of failed starts
  const int maxPasses_;
  ServiceLog& log_;
  bool interruptedSwept_ = false;
  // Why the runner has no database now (empty while it has one).
  std::string databaseRefusal_;
  StopSignals& signals_;
  const std::string owner_;
  LocalDb db_;
  FailedScheduledStarts failedStarts_{db_, [this](const std::string& line) { log_.error(line); }, clock_};
  std::unique_ptr<BackupApiClient> api_;
  std::unique_ptr<BackupOrchestrator> orchestrator_;
  runtime::ThreadLoop* loop_ = nullptr;
  std::set<std::string> recorded_;
  std::filesystem::file_time_type keystoreStamp_{};
};

// A whole number of milliseconds from the environment; nothing when unset
// or not a number.
std::optional<long long> millisecondsFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (!end || *end != '\0') return std::nullopt;
  return value;
}

}  // namespace

ServiceRunnerOptions ServiceRunnerOptions::fromEnvironment() {
  ServiceRunnerOptions options;
  if (auto ms = millisecondsFromEnvironment("CORVANE_SERVICE_PASS_MS"); ms && *ms > 0)
    options.passPeriod = std::chrono::milliseconds(*ms);
  if (auto ms = millisecondsFromEnvironment("CORVANE_SERVICE_LOCKED_GRACE_MS"); ms && *ms >= 0)
    options.lockedGrace = std::chrono::milliseconds(*ms);
  // Only ever shorter than the database's own wait.
  if (auto ms = millisecondsFromEnvironment("CORVANE_SERVICE_BUSY_MS");
      ms && *ms > 0 && *ms <= SqliteDatabaseFactory::kBusyTimeoutMs)
    options.busyTimeout = std::chrono::milliseconds(*ms);
  return options;
}

int ServiceRunner::run(const ServiceRunnerOptions& options) {
  // Lines services print themselves ("<Component>: ...") get the command
  // line's visible-text rule too (visible_output.h).
  VisibleOutputScope visibleOut(std::cout);
  VisibleOutputScope visibleErr(std::cerr);
  const runtime::Clock& clock = options.clock ? *options.clock : runtime::SystemClock::instance();
  ServiceLog log(clock);
  // One background runner per machine: the lock goes with the process.
  // Only a lock another process holds means another runner; a lock file
  // that cannot be made or locked is named with its cause, so a read-only
  // or foreign machine folder is not taken for a runner already there.
  const std::filesystem::path lockPath = paths::machineDataDir() / "service.lock";
  std::error_code ec;
  createOwnerOnlyFolders(lockPath.parent_path(), ec);
  const int fd = openOwnerOnlyFile(lockPath, O_RDWR | O_CREAT);
  if (fd < 0) {
    const int cause = errno;
    log.error("Cannot start: the lock file " + lockPath.string() + " cannot be created: " + std::strerror(cause) +
              (ec ? " (its folder: " + ec.message() + ")" : std::string()));
    return 1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int cause = errno;
    ::close(fd);
    if (cause == EWOULDBLOCK) {
      log.info("Another background service is already running on this machine; exiting (pid=" +
               std::to_string(::getpid()) + ")");
      return 0;
    }
    log.error("Cannot start: the lock file " + lockPath.string() + " cannot be locked: " + std::strerror(cause));
    return 1;
  }
  log.info("Service started (pid=" + std::to_string(::getpid()) + ")");
  // Before anything opens the database: its connection takes the wait then.
  if (options.busyTimeout)
    installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>(static_cast<int>(options.busyTimeout->count())));
  int code = 0;
  {
    StopSignals signals;
    Service service(options, log, signals);
    code = service.run();
  }
  ::close(fd);
  return code;
}

}  // namespace corvane
