#pragma once
// One pass of a scheduler over the backup sets: the steps the window's
// scheduler and the background runner share. For each set, in the order
// given: skip it when it is owned by another device (a mirror runs on its
// owner only), disabled, paused until after now, already running in this
// process, or not due; else claim its slot (the set id and
// its schedule key) in scheduler_locks under `owner` and start it.
//
//  - A slot claimed by another process is left to it while that process
//    holds the claim (row_holder.h: a process of this installation while
//    it runs); a claim whose holder is gone (killed in the middle of the
//    slot's run, or a window closed after its start failed) is taken over
//    and the set started: it is still due, so that run never recorded its
//    end.
//  - A claim that fails for another reason (the database raised) is not
//    taken for a held claim: it is logged and the set is tried again on the
//    next pass.
//  - A claimed slot whose run could not start (the start answers false or
//    raises, e.g. its running row could not be written) is given back, so a
//    later pass, or the other process, can run it. When giving it back fails
//    too (a full disk), the entry says the claim was kept, and the caller
//    names it through `ownClaim` on later passes: the slot is then taken as
//    claimed by this caller and started, instead of read as another
//    process's.
//
// A pass is two halves that may run on different threads: dueSlots, the
// pure half (the due rule over every set), and claimDueSlots, the claims and
// starts of the slots it found. runDuePass is the two in a row.
//
// Blocking (database calls and whatever `start` does); the caller's thread.
// Cost: the due rule per set, one insert per due set.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/time_format.h"
#include "models/backup_set.h"
#include "services/database/local_db.h"

namespace corvane {

// claimedHere: the slot's claim is this owner's from an earlier pass whose
// run did not record its end (the set still reads as due); nothing starts.
enum class DuePassOutcome { started, claimedElsewhere, claimedHere, claimFailed, startFailed };

struct DuePassEntry {
  std::string setId;
  std::string setName;
  std::string key;
  DuePassOutcome outcome = DuePassOutcome::started;
  std::string detail;  // the error of a failed claim or start
  bool claimKept = false;  // startFailed: the claim could not be given back
  std::string takenFrom = {};  // the gone holder whose claim was taken over ("<role>-<pid>")
};

struct DuePassSeams {
  // True when the set runs in this process already.
  std::function<bool(const std::string& setId)> isRunning{};
  // True to leave a due slot unclaimed for now (the caller cannot run it
  // yet and another process may); it is looked at again next pass.
  std::function<bool(const BackupSet& set, const std::string& key)> defer{};
  // Starts a claimed set; true once its run has started.
  std::function<bool(const BackupSet& set, const std::string& key)> start{};
  // True when a claim of this slot found taken is the caller's own, kept
  // from a start that failed (an entry with claimKept).
  std::function<bool(const std::string& setId, const std::string& key)> ownClaim{};
  // A diagnostic line (the caller's component prefix is its own).
  std::function<void(const std::string& line)> log{};
};

// A due slot of a set: the set as it was read and the key of its slot.
struct DueSlot {
  BackupSet set;
  std::string key;
};

// The slots a pass claims at `now`, in the sets' order: each set that is not
// another device's (BackupSet::ownedByAnotherDevice), is enabled, is not
// paused past now and is due by the rule. Whether a set runs already is left
// to claimDueSlots. `anotherDevices`, when given, receives the slots of the
// enabled sets of other devices that are due by their owner's schedule,
// which this machine never runs (so a caller can say why). Pure; any thread.
std::vector<DueSlot> dueSlots(const std::vector<BackupSet>& sets, SystemTime now,
                              std::vector<DueSlot>* anotherDevices = nullptr);

// The claiming half: for each slot, in order, skips a set that `isRunning`
// and a slot `defer` holds back, else claims the slot and starts the set.
std::vector<DuePassEntry> claimDueSlots(LocalDb& db, const std::vector<DueSlot>& slots, const std::string& owner,
                                        const DuePassSeams& hooks);

// The entries of the sets that were due, in order.
std::vector<DuePassEntry> runDuePass(LocalDb& db, const std::vector<BackupSet>& sets, SystemTime now,
                                     const std::string& owner, const DuePassSeams& hooks,
                                     std::vector<DueSlot>* anotherDevices = nullptr);

}  // namespace corvane
