// Backups over the orchestrator: start, cancel, the power action after the
// last run, the queries and job totals, and the report-retry timer.
#include <iostream>

#include "common/errors.h"
#include "common/visible_text.h"
#include "services/app_state/app_state.h"
#include "services/app_state/app_state_log.h"
#include "services/orchestration/pending_report_queue.h"

namespace corvane {

void AppState::runBackup(const BackupSet& set, std::function<void(std::exception_ptr)> started) {
  assertOnLoop();
  if (!quitWaits_.empty()) {
    // The window is quitting: a run started now would outlive the wait.
    auto refusal = std::make_exception_ptr(StateError("Backups cannot start while the application is quitting"));
    if (started) started(refusal);
    return;
  }
  if (const StartRefusal refusal = startRefusal(set); refusal != StartRefusal::none) {
    const std::string text = startRefusalText(set, refusal);
    logAppState("runBackup: " + set.id() + " not started: " + text);
    if (started) started(std::make_exception_ptr(StateError(text)));
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  // The orchestrator refuses a set whose run lease another process holds.
  orchestrator().runBackup(set, [this, alive, started](const BackupJob* job, std::exception_ptr refusal) {
    if (alive.lock() && job) {
      reloadJobsQuietly();
      notify(StateArea::jobs | StateArea::progress);
    }
    if (started) started(refusal);
  });
}

void AppState::runBackupWithAction(const BackupSet& set, PowerAction action,
                                   std::function<void(std::exception_ptr)> started) {
  assertOnLoop();
  if (action == PowerAction::none) {
    runBackup(set, std::move(started));
    return;
  }
  if (isSetRunning(set.id())) {
    // Already running without the action: it does not join the group.
    runBackup(set, std::move(started));
    return;
  }
  pendingPowerAction_ = action;
  // A member from the call on, so a member that ends before the next one of
  // the group is started cannot set the action off early.
  powerGroup_.insert(set.id());
  const std::string id = set.id();
  std::weak_ptr<bool> alive = alive_;
  runBackup(set, [this, alive, id, started](std::exception_ptr refusal) {
    if (refusal && alive.lock() && powerGroup_.erase(id) > 0 && powerGroup_.empty()) {
      dropPowerAction("no run of its group started");
    }
    if (started) started(refusal);
  });
}

void AppState::startScheduledRun(const BackupSet& set, std::function<void(std::exception_ptr)> started) {
  runBackup(set, std::move(started));
}

void AppState::cancelBackup(const std::string& setId) {
  assertOnLoop();
  if (powerGroup_.count(setId) && isSetRunning(setId)) dropPowerAction("a run of its group was stopped");
  for (auto& slot : orchestrators_)
    if (slot.orchestrator->isSetRunning(setId)) slot.orchestrator->cancelBackup(setId);
  reloadJobsQuietly();
  notify(StateArea::jobs | StateArea::progress);
}

void AppState::runEnded(const RunOutcome& outcome) {
  // The lists were reloaded when the final row was written; the report may
  // have added its note to the row since.
  reloadJobsQuietly();
  notify(StateArea::jobs);
  settlePowerAction(outcome);
  settleQuitWaits();
}

void AppState::settlePowerAction(const RunOutcome& outcome) {
  const bool member = powerGroup_.erase(outcome.set.id()) > 0;
  if (member && (!outcome.run || outcome.refused || outcome.job.status() == "cancelled")) {
    // Switching the machine off after a run that did not get through would
    // hide the failure from the user until the next start.
    dropPowerAction("a run of its group ended without completing");
    return;
  }
  maybeExecutePendingPowerAction();
}

void AppState::dropPowerAction(const std::string& why) {
  if (pendingPowerAction_ != PowerAction::none) {
    logAppState("power action " + powerActionName(pendingPowerAction_) + " dropped: " + why);
  }
  pendingPowerAction_ = PowerAction::none;
  powerGroup_.clear();
}

void AppState::maybeExecutePendingPowerAction() {
  if (pendingPowerAction_ == PowerAction::none || !powerGroup_.empty()) return;
  if (runningCount() > 0) return;
  const PowerAction action = pendingPowerAction_;
  pendingPowerAction_ = PowerAction::none;
  showNotification("Backup Complete", "Performing " + powerActionName(action) + "...");
  std::weak_ptr<bool> alive = alive_;
  deps_.loop.runAfter(deps_.powerActionDelay, [this, alive, action] {
    if (!alive.lock()) return;
    // The system's power tools run as child processes: a worker's job.
    PowerActionsService* power = deps_.powerActions;
    if (!power) return;
    inBackground([power, action] {
      try {
        power->execute(action);
      } catch (const std::exception& e) {
        logAppState(std::string("power action failed: ") + e.what());
      }
    });
  });
}

StartRefusal AppState::startRefusal(const BackupSet& set) const {
  if (set.ownedByAnotherDevice()) return StartRefusal::ownedByAnotherDevice;
  if (isSetRunning(set.id())) return StartRefusal::alreadyRunning;
  return StartRefusal::none;
}

bool AppState::isSetRunning(const std::string& setId) const {
  for (const auto& slot : orchestrators_)
    if (slot.orchestrator->isSetRunning(setId)) return true;
  return false;
}

std::vector<BackupJob> AppState::activeJobs() const {
  std::vector<BackupJob> out;
  for (const auto& slot : orchestrators_)
    for (BackupJob& j : slot.orchestrator->activeJobs()) out.push_back(std::move(j));
  return out;
}

std::optional<BackupJob> AppState::activeJob() const {
  auto jobs = activeJobs();
  if (jobs.empty()) return std::nullopt;
  return jobs.front();
}

bool AppState::hasActiveJobs() const { return !activeJobs().empty() || !externalRunningJobIds_.empty(); }

std::map<std::string, RunnerProgress> AppState::activeProgress() const {
  std::map<std::string, RunnerProgress> out;
  for (const auto& slot : orchestrators_)
    for (auto& [id, p] : slot.orchestrator->activeProgress()) out.emplace(id, p);
  return out;
}

std::int64_t AppState::totalUploadedBytes() const {
  std::int64_t sum = 0;
  for (const BackupJob& j : recentJobs_)
    if (j.status() == "completed") sum += j.bytesUploaded();
  return sum;
}

std::int64_t AppState::totalBackedUpBytes() const {
  std::int64_t sum = 0;
  for (const BackupJob& j : recentJobs_)
    if (j.status() == "completed") sum += j.bytesProcessed();
  return sum;
}

int AppState::successfulJobCount() const {
  int n = 0;
  for (const BackupJob& j : recentJobs_) n += j.status() == "completed";
  return n;
}

int AppState::failedJobCount() const {
  int n = 0;
  for (const BackupJob& j : recentJobs_) n += j.status() == "failed";
  return n;
}

double AppState::backupHealthPercent() const {
  const int ok = successfulJobCount();
  const int failed = failedJobCount();
  if (ok + failed == 0) return 100.0;
  return ok * 100.0 / (ok + failed);
}

bool AppState::hasScheduledBackupSets() const {
  for (const BackupSet& s : backupSets_)
    if (s.enabled() && s.scheduleType() != "manual") return true;
  return false;
}

// ---- Report retry

void AppState::initPendingReportRetry() {
  if (reportRetryRunning()) return;
  std::weak_ptr<bool> alive = alive_;
  deps_.loop.post([this, alive] {
    if (alive.lock()) retryPendingReports();
  });
  reportRetryTimer_ = deps_.loop.runEvery(timings_.reportRetryPeriod, [this, alive] {
    if (alive.lock()) retryPendingReports();
  });
}

void AppState::stopPendingReportRetry() {
  reportRetryTimer_.cancel();
  reportRetryTimer_ = {};
}

void AppState::retryPendingReports(std::function<void(int)> done) {
  if (!isLoggedIn() || !api_) {
    if (done) done(0);
    return;
  }
  // The pass posts over the network: it runs on a worker, over leased rows,
  // so the command line's retry and the background runner never post a row twice.
  auto api = api_;
  auto posted = std::make_shared<int>(0);
  LocalDb* db = &deps_.db;
  const runtime::Clock* clock = &deps_.clock;
  inBackground(
      [api, posted, db, clock] {
        PendingReportQueue queue(*db, *api, *clock);
        const PendingRetryPass pass = queue.retryPass();
        if (pass.read > 0) std::cerr << "[REPORT-RETRY] processing " << pass.read << " pending report(s)\n";
        for (const PendingRowResult& row : pass.rows) {
          if (row.outcome == PendingRowOutcome::posted)
            std::cerr << "[REPORT-RETRY] resubmitted id=" << row.id << " ok\n";
          else if (row.outcome == PendingRowOutcome::failed)
            std::cerr << "[REPORT-RETRY] id=" << row.id << " still failing: " << oneLineText(row.detail) << "\n";
        }
        *posted = pass.posted;
      },
      [this, posted, done] {
        if (*posted > 0) {
          reloadJobsQuietly();
          notify(StateArea::jobs);
        }
        if (done) done(*posted);
      });
}

}  // namespace corvane
