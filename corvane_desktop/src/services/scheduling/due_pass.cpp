#include "services/scheduling/due_pass.h"

#include "services/scheduling/due_rule.h"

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
    if (set.pausedUntil() && now < set.pausedUntil()->time) continue;
    if (!isDue(set, now)) continue;
    slots.push_back({set, scheduleKeyFor(set, now)});
  }
  return slots;
}

namespace {

// Who holds a slot's claim; "" when nobody does or it cannot be read (logged).
std::string claimHolder(LocalDb& db, const std::string& setId, const std::string& key,
                        const std::function<void(const std::string&)>& log) {
  try {
    const auto rows = db.db().query("SELECT locked_by FROM scheduler_locks WHERE backup_set_id = ? AND schedule_key = ?",
                                    {setId, key});
    return rows.empty() ? std::string() : rows.front().value("locked_by", "");
  } catch (const std::exception& e) {
    log("could not read who claimed " + key + " of set " + setId + ": " + e.what());
    return "";
  }
}

}  // namespace

std::vector<DuePassEntry> claimDueSlots(LocalDb& db, const std::vector<DueSlot>& slots, const std::string& owner,
                                        const DuePassSeams& hooks) {
  auto log = [&](const std::string& line) {
    if (hooks.log) hooks.log(line);
  };
  std::vector<DuePassEntry> entries;
  for (const DueSlot& slot : slots) {
    const BackupSet& set = slot.set;
    if (hooks.isRunning && hooks.isRunning(set.id())) continue;
    DuePassEntry entry{set.id(), set.name(), slot.key, DuePassOutcome::started, ""};
    if (hooks.defer && hooks.defer(set, entry.key)) continue;
    bool claimed = false;
    try {
      claimed = db.tryAcquireScheduleLock(set.id(), owner, entry.key);
    } catch (const std::exception& e) {
      entry.outcome = DuePassOutcome::claimFailed;
      entry.detail = e.what();
      log("could not claim " + set.name() + " (" + entry.key + "), trying again next pass: " + e.what());
      entries.push_back(std::move(entry));
      continue;
    }
    if (!claimed && hooks.ownClaim && hooks.ownClaim(set.id(), entry.key)) {
      log("taking back its own claim of " + set.name() + " (" + entry.key + ") from a start that failed");
      claimed = true;
    }
    if (!claimed) {
      if (claimHolder(db, set.id(), entry.key, log) == owner) {
        entry.outcome = DuePassOutcome::claimedHere;
        log(set.name() + " is due but this process claimed its slot already (" + entry.key +
            "); the run of that claim did not record its end");
      } else {
        entry.outcome = DuePassOutcome::claimedElsewhere;
        log(set.name() + " is due but another process already claimed it (" + entry.key + ")");
      }
      entries.push_back(std::move(entry));
      continue;
    }
    bool started = false;
    try {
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
  return claimDueSlots(db, dueSlots(sets, now, anotherDevices), owner, hooks);
}

}  // namespace corvane
