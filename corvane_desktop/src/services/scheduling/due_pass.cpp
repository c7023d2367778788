/*
 * Turns a list of backup sets into due slots, then claims and starts them one by one. A claim is a
 * scheduler_locks row for a set and schedule key, through which processes sharing the database
 * agree on who runs a slot. When the lock is not acquired, the claim can still be recognised
 * through ownClaim or taken over from a holder that is gone; otherwise the slot is left alone.
 * Claim and start errors are logged and recorded per slot, so one failing set does not stop those
 * after it.
 */
#include "services/scheduling/due_pass.h"

#include "services/scheduling/due_rule.h"
#include "services/scheduling/row_holder.h"

namespace corvane {

std::vector<DueSlot> dueSlots(const std::vector<BackupSet>& sets, SystemTime now,
                              std::vector<DueSlot>* anotherDevices) {
  std::vector<DueSlot> slots;
  for (const BackupSet& set : sets) {
    // A mirror keeps its owner's enabled flag and schedule; its owner runs it.
    if (set.ownedByAnotherDevice()) {
      if (anotherDevices && set.enabled() && isDue(set, now)) anotherDevices->push_back({set, scheduleKeyFor(set, now)});
      continue;
    }
    if (!set.enabled()) continue;
    // The pause ends at its own time: with now equal to it, the set is no longer held back.
    if (set.pausedUntil() && now < set.pausedUntil()->time) continue;
    if (!isDue(set, now)) continue;
    slots.push_back({set, scheduleKeyFor(set, now)});
  }
  return slots;
}

namespace {

// Who holds a slot's claim and when it was claimed; an empty holder when
// nobody does or it cannot be read (logged).
struct ClaimRow {
  std::string holder;
  std::string at;
};

// Read in a separate step after the lock was refused, so the row may be gone by now; that gives
// the same empty holder as a failed read.
ClaimRow claimRow(LocalDb& db, const std::string& setId, const std::string& key,
                  const std::function<void(const std::string&)>& log) {
  try {
    const auto rows = db.db().query(
        "SELECT locked_by, locked_at FROM scheduler_locks WHERE backup_set_id = ? AND schedule_key = ?", {setId, key});
    if (rows.empty()) return {};
    return {rows.front().value("locked_by", ""), rows.front().value("locked_at", "")};
  } catch (const std::exception& e) {
    log("could not read who claimed " + key + " of set " + setId + ": " + e.what());
    return {};
  }
}

// Takes over the claim `from` holds (its holder is gone); false when the
// row changed meanwhile (another process took it first) or the write failed
// (logged).
bool takeOverClaim(LocalDb& db, const std::string& setId, const std::string& key, const std::string& from,
                   const std::string& owner, const std::function<void(const std::string&)>& log) {
  try {
    // Matching locked_by against the holder that was read makes this a compare and swap. If two
    // processes both read "gui-12" and both update, the first changes one row and wins; the second
    // matches none and gets false.
    return db.db().execute("UPDATE scheduler_locks SET locked_by = ?, locked_at = ? WHERE backup_set_id = ? AND "
                           "schedule_key = ? AND locked_by = ?",
                           {owner, IsoTime::localNow().toIsoString(), setId, key, from}) == 1;
  } catch (const std::exception& e) {
    log("could not take over the claim of " + key + " of set " + setId + ": " + e.what());
    return false;
  }
}

}  // namespace

std::vector<DuePassEntry> claimDueSlots(LocalDb& db, const std::vector<DueSlot>& slots, const std::string& owner,
                                        const DuePassSeams& hooks) {
  // Wrapped because the hook may be unset, and calling an empty std::function raises.
  auto log = [&](const std::string& line) {
    if (hooks.log) hooks.log(line);
  };
  std::vector<DuePassEntry> entries;
  for (const DueSlot& slot : slots) {
    const BackupSet& set = slot.set;
    // This skip and the deferral below come before the claim, so there is nothing to give back,
    // and they leave no entry in the result.
    if (hooks.isRunning && hooks.isRunning(set.id())) continue;
    DuePassEntry entry{set.id(), set.name(), slot.key, DuePassOutcome::started, ""};
    if (hooks.defer && hooks.defer(set, entry.key)) continue;
    bool claimed = false;
    try {
      // False means the slot is taken and leads to the holder checks below; a raise says nothing
      // about a holder, so it must not reach them.
      claimed = db.tryAcquireScheduleLock(set.id(), owner, entry.key);
    } catch (const std::exception& e) {
      entry.outcome = DuePassOutcome::claimFailed;
      entry.detail = e.what();
      log("could not claim " + set.name() + " (" + entry.key + "), trying again next pass: " + e.what());
      entries.push_back(std::move(entry));
      continue;
    }
    // The row already names the earlier claim, so it is left as it is and only the start is tried
    // again.
    if (!claimed && hooks.ownClaim && hooks.ownClaim(set.id(), entry.key)) {
      log("taking back its own claim of " + set.name() + " (" + entry.key + ") from a start that failed");
      claimed = true;
    }
    if (!claimed) {
      const ClaimRow row = claimRow(db, set.id(), entry.key, log);
      // Compared before the liveness check, so a claim under this owner is reported as claimedHere
      // and is not taken over. An empty holder matches neither this nor the takeover and ends as
      // claimedElsewhere.
      if (row.holder == owner) {
        entry.outcome = DuePassOutcome::claimedHere;
        log(set.name() + " is due but this process claimed its slot already (" + entry.key +
            "); the run of that claim did not record its end");
      } else if (!row.holder.empty() && !rowHolderHolds(row.holder, rowTime(row.at)) &&
                 takeOverClaim(db, set.id(), entry.key, row.holder, owner, log)) {
        // The process that claimed the slot is gone (killed mid-run, a
        // window closed after its start failed): the set is still due, so
        // its run never recorded its end, and the slot is run here.
        entry.takenFrom = shownRowHolder(row.holder);
        log("taking over the claim of " + set.name() + " (" + entry.key + ") from " + entry.takenFrom +
            " (its process is gone)");
        claimed = true;
      } else {
        entry.outcome = DuePassOutcome::claimedElsewhere;
        log(set.name() + " is due but another process already claimed it (" + entry.key + ")");
      }
      if (!claimed) {
        entries.push_back(std::move(entry));
        continue;
      }
    }
    bool started = false;
    try {
      // The claim is held by now, whether fresh, taken back or taken over. An unset start hook
      // counts as a start that failed, so the claim is given back below.
      started = hooks.start && hooks.start(set, entry.key);
      if (!started) entry.detail = "the run did not start";
    } catch (const std::exception& e) {
      entry.detail = e.what();
    }
    if (!started) {
      entry.outcome = DuePassOutcome::startFailed;
      log("failed to start " + set.name() + ": " + entry.detail);
      try {
        db.releaseScheduleLock(set.id(), owner, entry.key);
      } catch (const std::exception& e) {
        // The outcome stays startFailed; this flag tells the caller to answer for the slot through
        // ownClaim, without which later passes would report claimedHere and start nothing.
        entry.claimKept = true;
        log("could not give back the claim of " + set.name() + " (" + entry.key + "): " + e.what());
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<DuePassEntry> runDuePass(LocalDb& db, const std::vector<BackupSet>& sets, SystemTime now,
                                     const std::string& owner, const DuePassSeams& hooks,
                                     std::vector<DueSlot>* anotherDevices) {
  // The keys are fixed from the one `now` before any run starts, so slow starts do not shift later
  // sets in the pass to another slot.
  return claimDueSlots(db, dueSlots(sets, now, anotherDevices), owner, hooks);
}

}  // namespace corvane
