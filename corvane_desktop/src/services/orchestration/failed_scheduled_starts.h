#pragma once
// FailedScheduledStarts: a scheduler's record of scheduled starts that
// failed for a fault (the run's lease or running row could not be written: a
// full disk, a read-only database), kept by the background runner and the
// window's scheduler alike. Each is a failed run to the user: an error line
// in the scheduler's log and a failed job row ("The scheduled backup (<key>)
// could not start: <error>", id "<epoch ms>-start"), once per set and slot
// however many passes fail to start it. A row that cannot be written yet
// waits for the next pass (writePending). A refusal that is no fault (the
// set runs in another process, or is another device's: a StateError) is not
// recorded here.
//
// One thread at a time (the runner's pass thread; the window's database
// lane). Memory: one key per failed slot, one row per failed start not
// written yet.

#include <deque>
#include <exception>
#include <functional>
#include <set>
#include <string>

#include "models/backup_job.h"
#include "models/backup_set.h"
#include "services/database/local_db.h"
#include "services/runtime/clock.h"

namespace corvane {

class FailedScheduledStarts {
 public:
  using ErrorLog = std::function<void(const std::string& line)>;
  FailedScheduledStarts(LocalDb& db, ErrorLog logError, const runtime::Clock& clock)
      : db_(db), logError_(std::move(logError)), clock_(clock) {}

  // Whether `error` is a fault to record: no refusal (a StateError).
  static bool isFault(const std::exception_ptr& error);
  // Records the failed start of the set's slot `key`, unless `error` is a
  // refusal that is no fault or this slot's failure is recorded already.
  void record(const BackupSet& set, const std::string& key, const std::exception_ptr& error);
  // Writes the rows still waiting, oldest first; stops at the first that
  // cannot be written (logged once per row).
  void writePending();

 private:
  LocalDb& db_;
  ErrorLog logError_;
  const runtime::Clock& clock_;
  std::set<std::string> slots_;   // "<set id>|<key>" whose failed start is recorded
  std::deque<BackupJob> pending_;  // rows not written yet
  std::string unwritten_;          // the id of the row last said unwritten
};

}  // namespace corvane
