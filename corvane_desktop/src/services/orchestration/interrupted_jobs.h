#pragma once
// Job rows left "running" by a run whose process ended (killed with -9,
// crashed, the machine switched off). Every run holds its set's run lease
// (run_lease.h) from before its running row is written until after its final
// row, so a running row whose set has no live lease belongs to a dead run.
//
// markInterruptedJobs, in one immediate transaction (no run can start or end
// in between): every such row becomes "failed" with "Interrupted: the
// process running this backup ended", ended now; the dead leases are
// deleted. A live run's row is never touched. Answers one log line per row.
//
// Blocking database calls; any thread. Cost: one read of the running rows
// and of the leases.

#include <set>
#include <string>
#include <vector>

#include "common/time_format.h"
#include "services/database/local_db.h"

namespace corvane {

std::vector<std::string> markInterruptedJobs(LocalDb& db, SystemTime now);

// The sets whose run lease names a live process of this machine. Reads only.
std::set<std::string> setsWithLiveRun(LocalDb& db);

// The status a listing shows for a "running" row whose run's process ended
// while nothing has marked it yet (its end could not be written, a disk
// full): the row is not running.
inline constexpr const char* kShownInterrupted = "interrupted";

// `jobs` as a listing shows them: each "running" row of a set without a live
// run lease as kShownInterrupted, with the reason as its error. Reads only,
// so it works where the database cannot be written.
std::vector<BackupJob> showInterruptedRuns(LocalDb& db, std::vector<BackupJob> jobs);

// The text of a row ended by a run that took over the lease of a run whose
// process ended.
inline constexpr const char* kInterruptedByTakeover = "interrupted: its process ended";

// Every "running" row of one set becomes "failed" with `message`, ended
// now. For the taker of a dead run's lease (RunLease::acquire), inside its
// transaction: no run of the set is alive, so each such row is the dead
// run's. Answers one log line per row.
std::vector<std::string> failRunningJobsOfSet(LocalDb& db, const std::string& setId, SystemTime now,
                                              const std::string& message);

}  // namespace corvane
