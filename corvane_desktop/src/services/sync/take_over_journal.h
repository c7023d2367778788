#pragma once
// Take-overs under way on this machine (set_take_over.h), recorded before
// the first owner record is written and removed only once the take-over is
// finished (the set stored here as this machine's) or undone (every owner
// record it wrote put back): a take-over cut short (the process killed, the
// account's answer lost) is found here and settled later, never left half.
//
// The settings row "set_take_over_pending:<set id>" holds
// {"taken_over_at": <UTC time of the take-over>, "store_user": <the user
// part of the set's store keys>}: with this installation's id, that is the
// owner record the take-over wrote, which tells its records from any other.
//
// Single statements on the database; any thread.

#include <optional>
#include <string>
#include <vector>

#include "services/database/local_db.h"

namespace corvane {

struct PendingTakeOver {
  std::string setId;
  std::string takenOverAt;
  std::string storeUser;
};

void recordTakeOverPending(LocalDb& db, const PendingTakeOver& pending);
// Every take-over recorded and not yet settled; rows that do not read are
// skipped with a diagnostic line.
std::vector<PendingTakeOver> pendingTakeOvers(LocalDb& db);
std::optional<PendingTakeOver> pendingTakeOverOf(LocalDb& db, const std::string& setId);
void forgetTakeOverPending(LocalDb& db, const std::string& setId);

}  // namespace corvane
