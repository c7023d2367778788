#include "services/app_state/scheduler_service.h"

#include <iostream>

#include "common/visible_text.h"
#include "services/app_state/app_state_log.h"
#include "services/scheduling/pause_end.h"
#include "services/scheduling/row_holder.h"

namespace corvane {

namespace {

void logLine(const std::string& line) { std::cerr << "SchedulerService: " << oneLineText(line) << "\n"; }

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

// What the pass's reading half hands to the loop.
struct SchedulerService::PassRead {
  std::vector<BackupSet> sets;  // as read after the pauses ended
  bool changed = false;         // whether they differ from the state's list at the start
  std::vector<DueSlot> slots;   // the due slots among them
  std::exception_ptr error;
};

SchedulerService::SchedulerService(runtime::EventLoop& loop, const runtime::Clock& clock, runtime::Executor& executor,
                                   LocalDb& db, SchedulerHost& host, std::string owner)
    : loop_(loop),
      clock_(clock),
      executor_(executor),
      db_(db),
      host_(host),
      owner_(rowHolderText(owner)),
      failedStarts_(db, [](const std::string& line) { logLine(line); }, clock) {}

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
  ++epoch_;
  if (timer_.valid()) timer_.cancel();
  timer_ = {};
  logLine("stopped");
}

void SchedulerService::check() {
  if (passing_) {
    checkAgain_ = true;
    return;
  }
  passing_ = true;
  const SystemTime now = clock_.now();
  const std::uint64_t generation = host_.setsGeneration();
  const std::uint64_t epoch = epoch_;
  auto known = std::make_shared<const std::vector<BackupSet>>(host_.scheduledSets());
  auto read = std::make_shared<PassRead>();
  LocalDb* db = &db_;
  runtime::EventLoop* loop = &loop_;
  std::weak_ptr<bool> alive = alive_;
  // 1,000 sets read, compared and ruled on take tens of milliseconds: the
  // database lane's work, never the loop's.
  executor_.runOnDatabase([this, db, loop, alive, now, generation, epoch, known, read] {
    if (alive.expired()) return;
    try {
      failedStarts_.writePending();
      db->cleanScheduleLocks();
      endExpiredPauses(*db, now);
      read->sets = db->getBackupSets();
      read->changed = !sameSets(read->sets, *known);
      read->slots = dueSlots(read->sets, now);
    } catch (...) {
      read->error = std::current_exception();
    }
    loop->post([this, alive, now, generation, epoch, read] {
      if (alive.lock()) finishPass(now, generation, epoch, *read);
    });
  });
}

void SchedulerService::finishPass(SystemTime now, std::uint64_t generation, std::uint64_t epoch, PassRead& read) {
  try {
    if (read.error) std::rethrow_exception(read.error);
    if (host_.setsGeneration() != generation) {
      // The state replaced its list while the pass read (a save, a poll):
      // what was read may be older, so the loop reads and decides again.
      host_.autoResumeExpiredPauses();
      read.slots = dueSlots(host_.scheduledSets(), now);
    } else if (read.changed) {
      host_.adoptScheduledSets(std::move(read.sets));
    }
    if (epoch != epoch_) {
      passing_ = false;
      checkAgain_ = false;
      return;
    }
    DuePassSeams hooks;
    hooks.isRunning = [this](const std::string& setId) { return host_.isSetRunning(setId); };
    hooks.log = [](const std::string& line) { logLine(line); };
    hooks.ownClaim = [this](const std::string& setId, const std::string& key) {
      return keptClaims_.count(setId + "|" + key) > 0;
    };
    std::weak_ptr<bool> alive = alive_;
    hooks.start = [this, alive](const BackupSet& set, const std::string& key) {
      logLine(set.name() + " is due \u2014 starting backup");
      // The run starts on the loop (its running row on the database lane);
      // one refused there (its set runs in another process) gives its slot
      // back, and one that failed (no room for its row) is a failed job.
      host_.startScheduledRun(set, [this, alive, set, key](std::exception_ptr refusal) {
        if (!alive.lock()) return;
        const std::string slot = set.id() + "|" + key;
        if (!refusal) {
          keptClaims_.erase(slot);
          return;
        }
        logLine("failed to start " + set.name() + ": " + errorText(refusal));
        if (FailedScheduledStarts::isFault(refusal)) {
          executor_.runOnDatabase([this, alive, set, key, refusal] {
            if (alive.lock()) failedStarts_.record(set, key, refusal);
          });
        }
        try {
          db_.releaseScheduleLock(set.id(), owner_, key);
          keptClaims_.erase(slot);
        } catch (const std::exception& e) {
          // Still this scheduler's: started again on the next pass rather
          // than read as another process's claim.
          keptClaims_.insert(slot);
          logLine("could not give back the claim of " + set.name() + " (" + key + "): " + e.what());
        }
      });
      return true;
    };
    claimDueSlots(db_, read.slots, owner_, hooks);
  } catch (const std::exception& e) {
    logLine(std::string("check error: ") + e.what());
  }
  passing_ = false;
  // A check that came while this pass was in flight is not lost: one more
  // pass follows at the clock's time now (a slot passed meanwhile is due).
  if (checkAgain_) {
    checkAgain_ = false;
    check();
  }
}

}  // namespace corvane
