#include "services/app_state/scheduler_service.h"

#include <iostream>

#include "services/scheduling/due_rule.h"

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

struct SchedulerService::Pass {
  SystemTime now;
  std::vector<BackupSet> sets;
  std::size_t index = 0;
  std::function<void()> done;
};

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
  check();
  std::weak_ptr<bool> alive = alive_;
  timer_ = loop_.runEvery(period, [this, alive] {
    if (alive.lock()) check();
  });
}

void SchedulerService::stop() {
  if (timer_.valid()) timer_.cancel();
  timer_ = {};
  logLine("stopped");
}

void SchedulerService::check(std::function<void()> done) {
  if (passing_) {
    if (done) done();
    return;
  }
  passing_ = true;
  auto pass = std::make_shared<Pass>();
  pass->done = std::move(done);
  try {
    pass->now = clock_.now();
    db_.cleanScheduleLocks();
    host_.autoResumeExpiredPauses();
    pass->sets = host_.scheduledSets();
  } catch (const std::exception& e) {
    logLine(std::string("check error: ") + e.what());
    finish(pass);
    return;
  }
  next(pass);
}

void SchedulerService::next(const std::shared_ptr<Pass>& pass) {
  try {
    while (pass->index < pass->sets.size()) {
      const BackupSet& set = pass->sets[pass->index++];
      if (!set.enabled()) continue;
      if (set.pausedUntil() && pass->now < set.pausedUntil()->time) continue;
      if (host_.isSetRunning(set.id())) continue;
      if (!isDue(set, pass->now)) continue;
      const std::string key = scheduleKeyFor(set, pass->now);
      if (!db_.tryAcquireScheduleLock(set.id(), owner_, key)) {
        if (claimHeldByOther(set.id(), key)) {
          logLine(set.name() + " is due but another process already claimed it (" + key + ")");
        } else {
          // Nobody holds the slot: the claim itself failed (a busy database).
          logLine("could not claim " + set.name() + " (" + key + "); trying again at the next pass");
        }
        continue;
      }
      logLine(set.name() + " is due \u2014 starting backup");
      const std::string setId = set.id();
      const std::string name = set.name();
      std::weak_ptr<bool> alive = alive_;
      host_.startScheduledRun(set, [this, alive, pass, setId, name, key](std::exception_ptr refusal) {
        if (!alive.lock()) return;
        if (refusal) {
          logLine("failed to start " + name + ": " + errorText(refusal));
          // The run did not start: give the slot back so it still runs.
          releaseClaim(setId, key);
        }
        loop_.post([this, alive, pass] {
          if (alive.lock()) next(pass);
        });
      });
      return;
    }
  } catch (const std::exception& e) {
    logLine(std::string("check error: ") + e.what());
  }
  finish(pass);
}

void SchedulerService::finish(const std::shared_ptr<Pass>& pass) {
  passing_ = false;
  if (pass->done) pass->done();
}

bool SchedulerService::claimHeldByOther(const std::string& setId, const std::string& key) {
  try {
    const auto rows = db_.db().query(
        "SELECT locked_by FROM scheduler_locks WHERE backup_set_id = ? AND schedule_key = ?", {setId, key});
    return !rows.empty();
  } catch (const std::exception& e) {
    logLine(std::string("reading the claim failed: ") + e.what());
    return false;
  }
}

void SchedulerService::releaseClaim(const std::string& setId, const std::string& key) {
  try {
    db_.db().execute("DELETE FROM scheduler_locks WHERE backup_set_id = ? AND schedule_key = ? AND locked_by = ?",
                     {setId, key, owner_});
  } catch (const std::exception& e) {
    logLine(std::string("releasing the claim failed: ") + e.what());
  }
}

}  // namespace corvane
