// The poll of job rows that other processes (the background runner, the
// command line) run, with a toast when such a run starts and ends.
#include <algorithm>

#include "services/app_state/app_state.h"
#include "services/app_state/app_state_log.h"

namespace corvane {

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
    if (currentSet != externalRunningJobIds_) {
      externalRunningJobIds_ = currentSet;
      notify();
    }
  } catch (const std::exception& e) {
    logAppState(std::string("external-job poll failed: ") + e.what());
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
    title = "Scheduled backup completed";
    body = setName + " finished successfully.";
  } else if (status == "failed") {
    title = "Scheduled backup failed";
    body = error && !error->empty() ? setName + " failed: " + *error
                                    : setName + " failed. Check the diagnostic log for details.";
  } else {
    title = "Scheduled backup ended";
    body = setName + " is no longer running (" + status + ").";
  }
  try {
    deps_.notifications.show(title, body);
  } catch (const std::exception& e) {
    logAppState(std::string("toast emit failed: ") + e.what());
  }
}

}  // namespace corvane
