#pragma once
// RunLease: one run of a backup set at a time on the machine. Every run, in
// every process (the window "gui-<pid>", the background runner
// "service-<pid>", the command line "cli-<pid>"), holds a row of
// scheduler_locks for its set under the fixed key "active-run" from its
// start to its end. A second run elsewhere is refused with
// "Backup set "<name>" is already running in another process".
//
// The holder rewrites the row's time (UTC) every minute. The row names its
// holder in the one form every row of scheduler_locks keeps
// (services/scheduling/row_holder.h): "<role>@<start>.<boot>.<installation>-<pid>",
// so that older versions, which read the pid after the last "-", still find
// the pid. A row is taken over only when its holder no longer holds it: a
// holder of this installation once its process is gone (its pid names no
// live process, or one of another start: the pid was reused after a crash;
// or it names an earlier boot), so a run killed with -9 does not block the
// set, and a live run is never taken for a dead one whatever the clocks of
// the two processes say (a run started under a clock 40 minutes ahead must
// not take the set from the run beside it). A holder of another
// installation (the machine folder was copied from another machine) is
// judged by the row's time alone; an older row "<role>@<start>-<pid>" by
// its pid and start; the oldest, "<role>-<pid>", by its pid while its time
// is recent, so a pid some later process got does not hold it for good. A
// row of the caller's own owner is taken back: it was left by a run of the
// same process whose release failed.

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
  // The process start in an owner text; 0 when the text records none.
  static std::uint64_t ownerStart(const std::string& owner);
  // The text a lease names its holder by (rowHolderText): `owner`
  // ("<role>-<pid>") with this process's holder put before the pid when
  // `owner` names this process; `owner` unchanged otherwise. Every lease
  // kept in the database (runs, report posts, the sign-in refresh) and
  // every schedule claim names its holder this way.
  static std::string holderText(const std::string& owner);
  // An owner text as messages name the holder: "<role>-<pid>".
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
  // Whether the holder an owner text names still holds a row written (or
  // last refreshed) at `writtenAt` (none: the row keeps no time), by the
  // rule of row_holder.h.
  static bool holderIsAlive(const std::string& owner, std::optional<SystemTime> writtenAt = std::nullopt,
                            SystemTime now = std::chrono::system_clock::now());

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
