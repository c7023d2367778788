#include "services/app_state/scheduler_service.h"

#include <iostream>

#include "services/scheduling/due_pass.h"

namespace corvane {

namespace {

void logLine(const std::string& line) { std::cerr << "SchedulerService: " << line << "\n"; }

std::string errorText(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace

SchedulerService::SchedulerService(runtime::EventLoop& loop, const runtime::Clock& clock, LocalDb& db,
                                   SchedulerHost& host, std::string owner)
    : loop_(loop), clock_(clock), db_(db), host_(host), owner_(std::move(owner)) {}

SchedulerService::~SchedulerService() {
  *alive_ = false;
  timer_.cancel();
}

void SchedulerService::start(std::chrono::milliseconds period) {
  if (running()) return;
  logLine("started (poll every " + std::to_string(period.count() / 1000) + "s)");
  // The first pass is a task of its own, right after the caller's: start-up
  // stays one short step of the loop, and a window draws in between.
  std::weak_ptr<bool> alive = alive_;
  loop_.post([this, alive] {
    if (alive.lock() && running()) check();
  });
  timer_ = loop_.runEvery(period, [this, alive] {
    if (alive.lock()) check();
  });
}

void SchedulerService::stop() {
  if (timer_.valid()) timer_.cancel();
  timer_ = {};
  logLine("stopped");
}

void SchedulerService::check() {
  if (passing_) return;
  passing_ = true;
  try {
    const SystemTime now = clock_.now();
    db_.cleanScheduleLocks();
    host_.autoResumeExpiredPauses();
    DuePassSeams hooks;
    hooks.isRunning = [this](const std::string& setId) { return host_.isSetRunning(setId); };
    hooks.log = [](const std::string& line) { logLine(line); };
    std::weak_ptr<bool> alive = alive_;
    hooks.start = [this, alive](const BackupSet& set, const std::string& key) {
      logLine(set.name() + " is due \u2014 starting backup");
      const std::string setId = set.id();
      const std::string name = set.name();
      // The run starts on the loop (its running row on the database lane);
      // one refused there (its set runs in another process) gives its slot back.
      host_.startScheduledRun(set, [this, alive, setId, name, key](std::exception_ptr refusal) {
        if (!refusal || !alive.lock()) return;
        logLine("failed to start " + name + ": " + errorText(refusal));
        try {
          db_.releaseScheduleLock(setId, owner_, key);
        } catch (const std::exception& e) {
          logLine("could not give back the claim of " + name + " (" + key + "): " + e.what());
        }
      });
      return true;
    };
    runDuePass(db_, host_.scheduledSets(), now, owner_, hooks);
  } catch (const std::exception& e) {
    logLine(std::string("check error: ") + e.what());
  }
  passing_ = false;
}

}  // namespace corvane
