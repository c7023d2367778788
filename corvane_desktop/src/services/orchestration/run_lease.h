#pragma once
// RunLease: one run of a backup set at a time on the machine. Every run, in
// every process (the window "gui-<pid>", the background runner
// "service-<pid>", the command line "cli-<pid>"), holds a row of
// scheduler_locks for its set under the fixed key "active-run" from its
// start to its end. A second run elsewhere is refused with
// "Backup set "<name>" is already running in another process".
//
// The holder rewrites the row's time (UTC) every minute; the time is only
// shown. The row names its holder as "<role>@<process start>-<pid>" (the
// start as processStartTime gives it), so that older versions, which read
// the pid after the last "-", still find the pid. A row is taken over only
// when its owner's process is gone (the pid after the last "-" names no live
// process of this machine: the database is the machine's own, or the process
// with that pid started at another time than the row says: the pid was
// reused after a crash or a reboot), so a run killed with -9 does not block
// the set, and a live run is never taken for a dead one whatever the clocks
// of the two processes say (a run started under a clock 40 minutes ahead
// must not take the set from the run beside it). A row without a start (an
// older version's "<role>-<pid>") is judged by its pid alone. A row of the
// caller's own owner is taken back: it was left by a run of the same
// process whose release failed.

// The lease is also the guard of chunk collection within the machine: a run
// collects only while held() is true (a run whose lease was taken over after
// it stalled must not delete what the new run relies on).
//
// Blocking database calls; any thread, one at a time per lease. Cost: one
// transaction to take, one update per refresh, one read per held().

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/time_format.h"
#include "models/backup_set.h"
#include "services/database/local_db.h"

namespace corvane {

inline constexpr const char* kRunLeaseKey = kRunLeaseScheduleKey;

class RunLease {
 public:
  // "<role>-<this process id>", role "gui", "service" or "cli".
  static std::string ownerFor(const std::string& role);
  // The process id in an owner text; 0 when there is none.
  static std::int64_t ownerPid(const std::string& owner);
  // The process start in an owner text ("<role>@<start>-<pid>"); 0 when the
  // text records none.
  static std::uint64_t ownerStart(const std::string& owner);
  // The text a lease names its holder by: `owner` ("<role>-<pid>") with the
  // start of the process put before the pid when `owner` names this process
  // and its start can be read; `owner` unchanged otherwise (and when it
  // records a start already). Every lease kept in the database (runs,
  // report posts, the sign-in refresh) names its holder this way.
  static std::string holderText(const std::string& owner);
  // An owner text as messages name the holder: "<role>-<pid>", the start
  // left out.
  static std::string shownOwner(const std::string& owner);

  // Takes the set's lease for `owner` at `now` (the row names
  // holderText(owner)), taking over a dead holder's row or its own (logged). Raises StateError "Backup set "<name>" is
  // already running in another process" when a live holder has it; database
  // failures reach the caller.
  static std::unique_ptr<RunLease> acquire(LocalDb& db, const BackupSet& set, const std::string& owner, SystemTime now);

  // The owner of the set's lease (as shownOwner gives it) when a live
  // process holds it; none
  // otherwise or when the row cannot be read.
  static std::optional<std::string> liveHolder(LocalDb& db, const std::string& setId);
  // Whether the process an owner text names is still there: its pid runs
  // and, when the text records a start, the process with that pid is the
  // one that started then (processStillRuns).
  static bool holderIsAlive(const std::string& owner);

  ~RunLease();
  RunLease(const RunLease&) = delete;
  RunLease& operator=(const RunLease&) = delete;

  // Rewrites the time; false (logged) when the row is no longer this
  // holder's or the write failed.
  bool refresh(SystemTime now);
  // True while the row is this holder's; false also when it cannot be read.
  bool held();
  // Who has the set's lease instead of this holder: the other owner (as
  // shownOwner gives it), or "" when the row is gone; none while this holder has it or when the row
  // cannot be read (logged).
  std::optional<std::string> lostTo();
  // Deletes the row when it is still this holder's; failures are logged.
  // Idempotent; the destructor calls it.
  void release();

  const std::string& owner() const { return owner_; }
  const std::string& setId() const { return setId_; }

 private:
  RunLease(LocalDb& db, std::string setId, std::string owner) : db_(db), setId_(std::move(setId)), owner_(std::move(owner)) {}

  LocalDb& db_;
  std::string setId_;
  std::string owner_;
  bool released_ = false;
};

}  // namespace corvane
