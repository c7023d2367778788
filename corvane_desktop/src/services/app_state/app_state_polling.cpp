// The poll of what other processes (the background runner, the command
// line) write: their job rows, with a toast when such a run starts and ends
// (and the list re-read when rows came or changed state between two polls),
// and the backup sets.
#include <algorithm>

#include "services/app_state/app_state.h"
#include "services/app_state/app_state_log.h"

namespace corvane {

bool sameSets(const std::vector<BackupSet>& a, const std::vector<BackupSet>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].toJson() != b[i].toJson()) return false;
  return true;
}

namespace {

// The same rows in the same states: a run's progress alone is no change.
bool sameJobRows(const std::vector<BackupJob>& a, const std::vector<BackupJob>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].id() != b[i].id() || a[i].status() != b[i].status()) return false;
  return true;
}

// The connection's data version: it moves only when another connection
// committed something.
std::int64_t dataVersionOf(LocalDb& db) {
  const auto rows = db.db().query("PRAGMA data_version");
  return rows.empty() ? -1 : rows.front().value("data_version", std::int64_t{-1});
}

// The same running rows with the same counters.
bool sameRunningRows(const std::vector<BackupJob>& a, const std::vector<BackupJob>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].toJson() != b[i].toJson()) return false;
  return true;
}

}  // namespace

std::optional<BackupJob> AppState::externalRunOf(const std::string& setId) const {
  for (const BackupJob& row : externalRunningJobs_)
    if (row.backupSetId() == setId) return row;
  return std::nullopt;
}

void AppState::startExternalJobPoll() {
  pollTimer_.cancel();
  std::weak_ptr<bool> alive = alive_;
  deps_.loop.runAfter(timings_.firstPoll, [this, alive] {
    if (alive.lock()) pollExternalJobs();
  });
  pollTimer_ = deps_.loop.runEvery(timings_.pollPeriod, [this, alive] {
    if (alive.lock()) pollExternalJobs();
  });
}

void AppState::pollExternalJobs() {
  assertOnLoop();
  if (!initialized_) return;
  try {
    std::set<std::string> own;
    for (const BackupJob& j : activeJobs()) own.insert(j.id());
    std::vector<std::string> current;
    std::map<std::string, BackupJob> runningRows;
    for (const BackupJob& row : deps_.db.getBackupJobs(100, std::string("running"))) {
      if (own.count(row.id()) || runningRows.count(row.id())) continue;
      current.push_back(row.id());
      runningRows.emplace(row.id(), row);
    }
    for (const std::string& id : current)
      if (!externalRunningJobIds_.count(id)) emitServiceJobToast(true, runningRows.at(id).backupSetName(), "running", {});
    const std::set<std::string> currentSet(current.begin(), current.end());
    std::vector<std::string> ended;
    for (const std::string& id : externalRunningJobIds_)
      if (!currentSet.count(id)) ended.push_back(id);
    if (!ended.empty()) {
      std::map<std::string, BackupJob> recent;
      for (const BackupJob& row : deps_.db.getBackupJobs(50)) recent.emplace(row.id(), row);
      for (const std::string& id : ended) {
        auto it = recent.find(id);
        if (it == recent.end()) continue;
        emitServiceJobToast(false, it->second.backupSetName(), it->second.status(), it->second.errorMessage());
      }
    }
    // The rows themselves: a page shows another process's run with the
    // progress that process writes into its row.
    std::vector<BackupJob> rows;
    for (auto it = current.rbegin(); it != current.rend(); ++it) rows.push_back(runningRows.at(*it));
    const bool progressMoved = !sameRunningRows(rows, externalRunningJobs_);
    externalRunningJobs_ = std::move(rows);
    if (currentSet != externalRunningJobIds_) {
      externalRunningJobIds_ = currentSet;
      // The job list shows the runs that started and ended elsewhere at
      // this poll, in the same notification.
      reloadJobs();
      notify(StateArea::jobs);
    } else if (const std::int64_t version = dataVersionOf(deps_.db); version != setsDataVersion_ || version == -1) {
      // A run of another process that started and ended between two polls
      // never shows as running: its row is found by reading the list when
      // another process wrote since the last poll (pollSets keeps the mark).
      std::vector<BackupJob> fresh = deps_.db.getBackupJobs(50);
      if (!sameJobRows(fresh, recentJobs_)) {
        recentJobs_ = std::move(fresh);
        notify(StateArea::jobs);
      } else if (progressMoved) {
        notify(StateArea::jobs);
      }
    } else if (progressMoved) {
      notify(StateArea::jobs);
    }
  } catch (const std::exception& e) {
    logAppState(std::string("external-job poll failed: ") + e.what());
  }
  pollSets();
}

void AppState::pollSets() {
  // Other processes (the command line, the background runner lifting a
  // pause) change sets through the database alone. The connection's data
  // version moves only when another connection committed something, so a
  // quiet poll reads no sets; otherwise the list is read and compared, and
  // announced only when it differs.
  try {
    const std::int64_t version = dataVersionOf(deps_.db);
    if (version == setsDataVersion_ && version != -1) return;
    setsDataVersion_ = version;
    std::vector<BackupSet> fresh = deps_.db.getBackupSets();
    if (sameSets(fresh, backupSets_)) return;
    backupSets_ = std::move(fresh);
    ++setsGeneration_;
    notify(StateArea::sets);
  } catch (const std::exception& e) {
    logAppState(std::string("set poll failed: ") + e.what());
  }
}

void AppState::emitServiceJobToast(bool started, const std::string& setName, const std::string& status,
                                   const std::optional<std::string>& error) {
  std::string title;
  std::string body;
  if (started) {
    title = "Scheduled backup started";
    body = setName + " is being backed up by the background service.";
  } else if (status == "completed") {
    if (!backupNoticeWanted(RunNotice::succeeded)) return;
    title = "Scheduled backup completed";
    body = setName + " finished successfully.";
  } else if (status == "failed") {
    if (!backupNoticeWanted(RunNotice::failed)) return;
    title = "Scheduled backup failed";
    body = error && !error->empty() ? setName + " failed: " + *error
                                    : setName + " failed. Check the diagnostic log for details.";
  } else {
    title = "Scheduled backup ended";
    body = setName + " is no longer running (" + status + ").";
  }
  showNotification(title, body);
}

}  // namespace corvane
