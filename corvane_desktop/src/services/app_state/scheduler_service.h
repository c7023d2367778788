#pragma once
// SchedulerService: the window's scheduler. Once a minute (the first pass at
// start) it walks the state's backup sets, finds those due by the common due
// rule, claims each due slot in scheduler_locks under "gui-<pid>" and asks the
// state to run the set. The background runner claims the same slots under
// its own owner, so whichever process claims a slot first runs it.
//
// A pass removes week-old claims, lifts ended pauses, then runs the shared
// due pass (runDuePass) over the state's sets: disabled, paused, running and
// not-due sets are skipped, a slot claimed by another process is left to it,
// a claim the database failed is tried again at the next pass. A claimed set
// starts at once; when its start is refused on the loop (the set runs in
// another process, say) the claim is given back so the slot can still run.
//
// One pass at a time (a pass that finds one under way returns). Runs on the
// event loop; the claims are database calls made there.

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "models/backup_set.h"
#include "services/database/local_db.h"
#include "services/runtime/clock.h"
#include "services/runtime/event_loop.h"

namespace corvane {

// What the scheduler asks of the application state.
class SchedulerHost {
 public:
  virtual ~SchedulerHost() = default;
  virtual std::vector<BackupSet> scheduledSets() = 0;
  // Re-enables sets whose pause has ended and reloads the list; answers how many.
  virtual int autoResumeExpiredPauses() = 0;
  virtual bool isSetRunning(const std::string& setId) const = 0;
  // Starts a run; `started` hears null once the run started, else the refusal.
  virtual void startScheduledRun(const BackupSet& set, std::function<void(std::exception_ptr)> started) = 0;
};

class SchedulerService {
 public:
  SchedulerService(runtime::EventLoop& loop, const runtime::Clock& clock, LocalDb& db, SchedulerHost& host,
                   std::string owner);
  ~SchedulerService();

  // Idempotent: the first pass now, then one every `period`.
  void start(std::chrono::milliseconds period = std::chrono::seconds(60));
  void stop();
  bool running() const { return timer_.valid() && !timer_.cancelled(); }
  // One pass.
  void check();
  bool passInProgress() const { return passing_; }
  const std::string& owner() const { return owner_; }

 private:
  runtime::EventLoop& loop_;
  const runtime::Clock& clock_;
  LocalDb& db_;
  SchedulerHost& host_;
  std::string owner_;
  runtime::TimerHandle timer_;
  bool passing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvane
