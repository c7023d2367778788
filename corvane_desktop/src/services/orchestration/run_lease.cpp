#include "services/orchestration/run_lease.h"

#include <unistd.h>

#include "common/errors.h"
#include "services/orchestration/interrupted_jobs.h"
#include "services/orchestration/orchestration_log.h"
#include "services/scheduling/row_holder.h"

namespace corvane {

std::string RunLease::ownerFor(const std::string& role) { return rowOwnerFor(role); }

std::int64_t RunLease::ownerPid(const std::string& owner) { return rowHolderPid(owner); }

std::uint64_t RunLease::ownerStart(const std::string& owner) { return rowHolderOf(owner).start; }

std::string RunLease::holderText(const std::string& owner) { return rowHolderText(owner); }

std::string RunLease::shownOwner(const std::string& owner) { return shownRowHolder(owner); }

std::unique_ptr<RunLease> RunLease::acquire(LocalDb& db, const BackupSet& set, const std::string& ownerName,
                                            SystemTime now) {
  const std::string owner = holderText(ownerName);
  Database& d = db.db();
  const std::string nowText = utcIsoString(now);
  d.transaction([&] {
    const auto rows = d.query("SELECT locked_by, locked_at FROM scheduler_locks WHERE backup_set_id = ? AND "
                              "schedule_key = ?",
                              {set.id(), kRunLeaseKey});
    if (rows.empty()) {
      d.insert("scheduler_locks", Json{{"backup_set_id", set.id()},
                                       {"schedule_key", kRunLeaseKey},
                                       {"locked_by", owner},
                                       {"locked_at", nowText}});
      return;
    }
    const Json& row = rows.front();
    const std::string holder = row.value("locked_by", "");
    // This holder's own row outlived a run whose release failed (a full
    // disk): the caller runs one run of a set at a time, so it is no other run.
    if (holder == owner) {
      logOrchestration("RunLease: taking back its own run lease of set " + set.id() + " left by an earlier run");
      d.execute("UPDATE scheduler_locks SET locked_at = ? WHERE backup_set_id = ? AND schedule_key = ?",
                {nowText, set.id(), kRunLeaseKey});
      return;
    }
    // The row's time plays no part for a holder of this installation: a
    // holder's clock may be ahead of or behind this one by any amount, and
    // only its process tells whether the run is still there. Another
    // installation's holder (a machine folder copied from another machine)
    // and an older row without a process start are judged by it, against
    // the machine's clock (the one its holder wrote it with).
    if (holderIsAlive(holder, rowTime(row.value("locked_at", "")))) {
      throw StateError("Backup set \"" + set.name() + "\" is already running in another process");
    }
    logOrchestration("RunLease: taking over the run lease of set " + set.id() + " from " + shownOwner(holder) +
                     " (its process is gone)");
    d.execute("UPDATE scheduler_locks SET locked_by = ?, locked_at = ? WHERE backup_set_id = ? AND schedule_key = ?",
              {owner, nowText, set.id(), kRunLeaseKey});
    // The dead run never wrote its final row: it ends here, in the same
    // transaction, instead of staying "running" for good.
    for (const std::string& line : failRunningJobsOfSet(db, set.id(), now, kInterruptedByTakeover))
      logOrchestration("RunLease: " + line);
  });
  return std::unique_ptr<RunLease>(new RunLease(db, set.id(), owner));
}

std::optional<std::string> RunLease::liveHolder(LocalDb& db, const std::string& setId) {
  try {
    const auto rows = db.db().query(
        "SELECT locked_by, locked_at FROM scheduler_locks WHERE backup_set_id = ? AND schedule_key = ?",
        {setId, kRunLeaseKey});
    if (rows.empty()) return std::nullopt;
    const std::string holder = rows.front().value("locked_by", "");
    if (!holderIsAlive(holder, rowTime(rows.front().value("locked_at", "")))) return std::nullopt;
    return shownOwner(holder);
  } catch (const std::exception& e) {
    logOrchestration(std::string("RunLease: reading the lease of set ") + setId + " failed: " + e.what());
    return std::nullopt;
  }
}

bool RunLease::holderIsAlive(const std::string& owner, std::optional<SystemTime> writtenAt, SystemTime now) {
  return rowHolderHolds(owner, writtenAt, now);
}

RunLease::~RunLease() { release(); }

bool RunLease::refresh(SystemTime now) {
  try {
    const int changed = db_.db().execute(
        "UPDATE scheduler_locks SET locked_at = ? WHERE backup_set_id = ? AND schedule_key = ? AND locked_by = ?",
        {utcIsoString(now), setId_, kRunLeaseKey, owner_});
    if (changed == 1) return true;
    logOrchestration("RunLease: the run lease of set " + setId_ + " is no longer held by " + owner_);
  } catch (const std::exception& e) {
    logOrchestration("RunLease: refreshing the run lease of set " + setId_ + " failed: " + e.what());
  }
  return false;
}

bool RunLease::held() {
  try {
    return !db_.db()
                .query("SELECT 1 FROM scheduler_locks WHERE backup_set_id = ? AND schedule_key = ? AND locked_by = ?",
                       {setId_, kRunLeaseKey, owner_})
                .empty();
  } catch (const std::exception& e) {
    logOrchestration("RunLease: reading the run lease of set " + setId_ + " failed: " + e.what());
    return false;
  }
}

std::optional<std::string> RunLease::lostTo() {
  try {
    const auto rows = db_.db().query("SELECT locked_by FROM scheduler_locks WHERE backup_set_id = ? AND schedule_key = ?",
                                     {setId_, kRunLeaseKey});
    if (rows.empty()) return std::string();
    const std::string holder = rows.front().value("locked_by", "");
    if (holder == owner_) return std::nullopt;
    return shownOwner(holder);
  } catch (const std::exception& e) {
    logOrchestration("RunLease: reading the run lease of set " + setId_ + " failed: " + e.what());
    return std::nullopt;
  }
}

void RunLease::release() {
  if (released_) return;
  released_ = true;
  try {
    db_.db().execute("DELETE FROM scheduler_locks WHERE backup_set_id = ? AND schedule_key = ? AND locked_by = ?",
                     {setId_, kRunLeaseKey, owner_});
  } catch (const std::exception& e) {
    logOrchestration("RunLease: releasing the run lease of set " + setId_ + " failed: " + e.what());
  }
}

}  // namespace corvane
