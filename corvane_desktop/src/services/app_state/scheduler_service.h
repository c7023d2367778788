#pragma once
// SchedulerService: the window's scheduler. Once a minute (the first pass at
// start) it walks the state's backup sets, finds those due by the common due
// rule, claims each due slot in scheduler_locks under "gui-<pid>" and asks the
// state to run the set. The background runner claims the same slots under
// its own owner, so whichever process claims a slot first runs it.
//
// A pass removes week-old claims, lifts ended pauses and re-reads the sets,
// then runs the shared due pass over them: disabled, paused, running and
// not-due sets are skipped, a slot claimed by another process is left to it,
// a claim the database failed is tried again at the next pass. A claimed set
// starts at once; when its start is refused on the loop (the set runs in
// another process, say) the claim is given back so the slot can still run.
// A start that failed for a fault (its running row found no room) is a
// failed job row, once per slot; when giving its claim back fails too, the
// claim is this scheduler's own on later passes and the slot is started
// again, so the window never leaves its own claim blocking the slot. Claims
// name this process as run leases do (row_holder.h): one whose window is
// gone is taken over by whichever scheduler looks next.
//
// Threads: check() is called on the event loop. The pass's reading half
// (the claims cleaned, the pauses ended, the sets read and compared with the
// state's, the due rule over every set) runs on the executor's database
// lane; its result comes back to the loop, which hands the state the list
// read (when it differs), then claims the due slots and starts them (the
// running check, the claims and the starts: a few calls per due set). When
// the state's list changed while the pass read, the loop reads and decides
// again itself, so a pass always decides over the newest list. One pass at
// a time: a pass that finds one under way returns; a pass that ends after
// stop() or the service's end starts nothing.
#include <chrono>
#include <cstdint>
#include <memory>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/backup_set.h"
#include "services/database/local_db.h"
#include "services/orchestration/failed_scheduled_starts.h"
#include "services/runtime/clock.h"
#include "services/runtime/event_loop.h"
#include "services/runtime/executor.h"
#include "services/scheduling/due_pass.h"

namespace corvane {

// What the scheduler asks of the application state.
class SchedulerHost {
 public:
  virtual ~SchedulerHost() = default;
  virtual std::vector<BackupSet> scheduledSets() = 0;
  // Moves each time the list scheduledSets() answers is replaced.
  virtual std::uint64_t setsGeneration() const = 0;
  // Takes a list the pass read from the database as the state's.
  virtual void adoptScheduledSets(std::vector<BackupSet> sets) = 0;
  // Re-enables sets whose pause has ended and reloads the list; answers how many.
  virtual int autoResumeExpiredPauses() = 0;
  virtual bool isSetRunning(const std::string& setId) const = 0;
  // Starts a run; `started` hears null once the run started, else the refusal.
  virtual void startScheduledRun(const BackupSet& set, std::function<void(std::exception_ptr)> started) = 0;
};

class SchedulerService {
 public:
  SchedulerService(runtime::EventLoop& loop, const runtime::Clock& clock, runtime::Executor& executor, LocalDb& db,
                   SchedulerHost& host, std::string owner);
  ~SchedulerService();

  // Idempotent: the first pass now, then one every `period`.
  void start(std::chrono::milliseconds period = std::chrono::seconds(60));
  void stop();
  bool running() const { return timer_.valid() && !timer_.cancelled(); }
  // One pass; it ends on a later turn of the loop.
  void check();
  bool passInProgress() const { return passing_; }
  const std::string& owner() const { return owner_; }

 private:
  struct PassRead;
  void finishPass(SystemTime now, std::uint64_t generation, std::uint64_t epoch, PassRead& read);

  runtime::EventLoop& loop_;
  const runtime::Clock& clock_;
  runtime::Executor& executor_;
  LocalDb& db_;
  SchedulerHost& host_;
  std::string owner_;
  runtime::TimerHandle timer_;
  bool passing_ = false;
  bool checkAgain_ = false;  // a check came while a pass was in flight: one more pass follows it
  std::uint64_t epoch_ = 0;  // moves at each stop(): a pass begun before starts nothing
  std::set<std::string> keptClaims_;  // "<set id>|<key>": own claims of failed starts (the loop's)
  FailedScheduledStarts failedStarts_;  // the database lane's
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvane
