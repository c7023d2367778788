#pragma once
// ServiceFailedStarts: the background runner's record of scheduled starts
// that failed for a fault (its lease or running row could not be written: a
// full disk, a read-only database). Each is a failed run to the user: an
// ERROR line in the runner's log and a failed job row ("The scheduled
// backup (<key>) could not start: <error>", id "<epoch ms>-start"), once per
// set and slot however many passes fail to start it. A row that cannot be
// written yet waits for the next pass (writePending). A refusal that is no
// fault (the set runs in another process, or is another device's: a
// StateError) is not recorded here.
//
// The runner's pass thread only. Memory: one key per failed slot, one row
// per failed start not written yet.

#include <deque>
#include <exception>
#include <set>
#include <string>

#include "cli/service_log.h"
#include "models/backup_job.h"
#include "models/backup_set.h"
#include "services/database/local_db.h"
#include "services/runtime/clock.h"

namespace corvane {

class ServiceFailedStarts {
 public:
  ServiceFailedStarts(LocalDb& db, ServiceLog& log, const runtime::Clock& clock) : db_(db), log_(log), clock_(clock) {}

  // Records the failed start of the set's slot `key`, unless `error` is a
  // refusal that is no fault or this slot's failure is recorded already.
  void record(const BackupSet& set, const std::string& key, const std::exception_ptr& error);
  // Writes the rows still waiting, oldest first; stops at the first that
  // cannot be written (logged once per row).
  void writePending();

 private:
  LocalDb& db_;
  ServiceLog& log_;
  const runtime::Clock& clock_;
  std::set<std::string> slots_;   // "<set id>|<key>" whose failed start is recorded
  std::deque<BackupJob> pending_;  // rows not written yet
  std::string unwritten_;          // the id of the row last said unwritten
};

}  // namespace corvane
