/*
 * Runs the update check once after a first delay and then periodically, and tells listeners which
 * update, if any, to offer. Each check that the guard lets through fetches on the executor, then
 * returns to the event loop, where the stored skip and snooze choices filter the result before it
 * is published. Publishing stores the value in lastInfo_ at once and notifies listeners in a later
 * loop turn. Queued callbacks hold a weak reference to alive_, so those that run after destruction
 * do nothing.
 */
#include "services/update/update_service.h"

#include <iostream>
#include <vector>

#include "common/visible_text.h"
#include "services/database/local_db.h"
#include "services/update/update_checker.h"

namespace corvane {

namespace {
void logLine(const std::string& line) { std::cerr << "UpdateService: " << oneLineText(line) << "\n"; }
}  // namespace

UpdateService::UpdateService(runtime::EventLoop& loop, runtime::Executor& executor, const runtime::Clock& clock,
                             LocalDb& db, Check check, UpdateServiceTimings timings)
    : loop_(loop), executor_(executor), clock_(clock), db_(db), check_(std::move(check)), timings_(timings) {
  // Captures the database, not the service, because the check runs on an executor thread and may
  // outlast this object; the database must outlive it.
  if (!check_) check_ = [&db] { return UpdateChecker::checkForUpdate(db); };
}

UpdateService::~UpdateService() {
  *alive_ = false;
  firstTimer_.cancel();
  periodicTimer_.cancel();
}

bool UpdateService::scheduled() const {
  return (firstTimer_.valid() && !firstTimer_.cancelled()) || (periodicTimer_.valid() && !periodicTimer_.cancelled());
}

// Does nothing while either timer is pending, so repeated calls do not double the checks. The
// periodic timer is created only when the first one fires.
void UpdateService::start() {
  if (scheduled()) return;
  std::weak_ptr<bool> alive = alive_;
  firstTimer_ = loop_.runAfter(timings_.firstCheck, [this, alive] {
    if (!alive.lock()) return;
    firstTimer_ = {};
    runCheck({});
    scheduleTick();
  });
}

void UpdateService::scheduleTick() {
  std::weak_ptr<bool> alive = alive_;
  periodicTimer_ = loop_.runEvery(timings_.period, [this, alive] {
    if (alive.lock()) runCheck({});
  });
}

// Ends the schedule only: a check already handed to the executor still publishes its result.
// Clearing the handles lets start() schedule anew.
void UpdateService::stop() {
  firstTimer_.cancel();
  periodicTimer_.cancel();
  firstTimer_ = {};
  periodicTimer_ = {};
}

void UpdateService::checkNow(std::function<void(const std::optional<UpdateInfo>&)> done) {
  runCheck(std::move(done));
}

// With the guard active, `done` gets the last published value before this call returns; otherwise
// it runs in a later loop turn, or not at all if the service is gone by then.
void UpdateService::runCheck(std::function<void(const std::optional<UpdateInfo>&)> done) {
  if (guard_ && guard_()) {
    logLine("guard active \u2014 skipping update check");
    if (done) done(lastInfo_);
    return;
  }
  // The fetch blocks; the skip and snooze rows are read back on the loop.
  auto found = std::make_shared<std::optional<UpdateInfo>>();
  std::weak_ptr<bool> alive = alive_;
  runtime::EventLoop& loop = loop_;
  // The worker uses this copy and the loop reference, so it touches no member while the service
  // may be going away.
  Check check = check_;
  executor_.runBlocking([this, alive, &loop, check, found, done = std::move(done)] {
    try {
      *found = check();
    } catch (const std::exception& e) {
      // The check promises no errors; one that escapes still means "no update".
      logLine(std::string("check failed: ") + e.what());
      found->reset();
    }
    // Filtering after the fetch means a skip or snooze stored while the request was running still
    // counts.
    loop.post([this, alive, found, done] {
      if (!alive.lock()) return;
      std::optional<UpdateInfo> result;
      try {
        result = filtered(*found);
      } catch (const std::exception& e) {
        // The previous value stays published.
        logLine(std::string("reading skip and snooze failed: ") + e.what());
        if (done) done(lastInfo_);
        return;
      }
      publish(result);
      // `done` runs before the listeners hear of the result, since publish() only queues their
      // calls.
      if (done) done(result);
    });
  });
}

std::optional<UpdateInfo> UpdateService::filtered(const std::optional<UpdateInfo>& found) {
  if (!found) return std::nullopt;
  // A mandatory update ignores both skip and snooze.
  if (found->mandatory) return found;
  if (db_.isUpdateSkipped(found->latestVersion)) {
    logLine(found->latestVersion + " is skipped");
    return std::nullopt;
  }
  const std::optional<SystemTime> snoozed = db_.getUpdateSnooze();
  // The snooze ends at its exact time: a clock equal to it already lets the update through.
  if (snoozed && clock_.now() < *snoozed) {
    logLine("snoozed until " + utcIsoString(*snoozed));
    return std::nullopt;
  }
  return found;
}

// The row is written first, so if that throws, the offer stays published.
void UpdateService::markSkipped(const std::string& version) {
  db_.markUpdateSkipped(version);
  publish(std::nullopt);
}

void UpdateService::snoozeUntil(SystemTime until) {
  db_.setUpdateSnooze(until);
  publish(std::nullopt);
}

int UpdateService::addListener(Listener listener) {
  listeners_[++nextListener_] = std::move(listener);
  return nextListener_;
}

void UpdateService::removeListener(int id) { listeners_.erase(id); }

void UpdateService::publish(const std::optional<UpdateInfo>& value) {
  lastInfo_ = value;
  // Delivered in a later turn of the loop to the listeners present now (and
  // still present then): one added meanwhile starts from lastInfo.
  std::vector<int> ids;
  for (const auto& entry : listeners_) ids.push_back(entry.first);
  std::weak_ptr<bool> alive = alive_;
  loop_.post([this, alive, value, ids] {
    if (!alive.lock()) return;
    for (const int id : ids) {
      const auto it = listeners_.find(id);
      if (it == listeners_.end()) continue;
      // Called through a copy, because a listener may remove itself, which erases the map entry
      // while it runs.
      const Listener fn = it->second;
      try {
        fn(value);
      } catch (const std::exception& e) {
        logLine(std::string("listener failed: ") + e.what());
      }
    }
  });
}

}  // namespace corvane
