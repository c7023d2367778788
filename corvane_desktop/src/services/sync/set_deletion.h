#pragma once
// The deletion of one of this machine's backup sets, one road for the window
// and the command line. The account is told first (its row of the set is
// marked deleted, so no other machine keeps a copy and no reinstall pulls
// the set back); when it cannot be told (signed out, no account, the backend
// unreachable or refusing), the local row goes all the same unless the
// caller keeps it, and the deletion is recorded (the settings row
// "set_deleted_here:<set id>" holding the account's user id, or nothing when
// none was ever known) for the next synchronisation, which tells that
// account before it pulls and never takes the set back meanwhile (see
// BackupSetSyncService). Another device's set is refused: its owner deletes
// it. So is a set whose row at the account names another installation now
// (taken over there, which this machine had not heard of yet): the account's
// row and the set's restore points are that installation's, nothing is
// deleted, and the set becomes another device's here (noted as taken over).
// The account's row is deleted only as it was read (a conditional
// deletion), so a take-over made meanwhile is never deleted either. What
// the set stored at its destinations is not touched here.
//
// Blocking (one request, a few statements); any thread but the window's
// loop.

#include <optional>
#include <string>
#include <vector>

#include "api/backup_api_client.h"
#include "services/database/local_db.h"
#include "services/housekeeping/set_owner_record.h"

namespace corvane {

enum class SetDeletionOutcome {
  toldAccount,      // the account marked it deleted; the local row is gone
  recordedForSync,  // the local row is gone; the next synchronisation tells the account
  keptLocalRow,     // the account could not be told and the caller keeps the set
  takenOverElsewhere,  // another installation runs it now: nothing deleted, the set another device's here
};

struct SetDeletionResult {
  SetDeletionOutcome outcome = SetDeletionOutcome::toldAccount;
  std::string accountError;  // why the account was not told, when it was not
  // takenOverElsewhere: why nothing was deleted, in words for the user.
  std::string refusal;
};

// "\"<name>\" is owned by another device — delete it there."
std::string anotherDevicesSetDeletionRefusal(const BackupSet& set);
// ""<name>" was not deleted: it was taken over by <owner> on <when>, which
// runs it now: ..."; `where` names what says so ("the account", "its owner
// record on <destination>").
std::string takenOverDeletionRefusal(const std::string& setName, const SetOwnerRecord& owner,
                                     const std::string& where);

// Deletes `set` as above. `api` is the account client of a signed-in
// session with an account, or null. Raises StateError (the refusal above)
// for another device's set, and what the database raises.
SetDeletionResult deleteOwnBackupSet(LocalDb& db, BackupApiClient* api, const BackupSet& set,
                                     bool keepWhenAccountUnreachable);

// Records the deletion of `setId` for the next synchronisation (the local
// row is the caller's to delete).
void recordSetDeletedHere(LocalDb& db, const std::string& setId);

struct PendingSetDeletion {
  std::string setId;
  std::string accountUserId;  // "" when no account was known
};
std::vector<PendingSetDeletion> pendingSetDeletions(LocalDb& db);
void forgetSetDeletedHere(LocalDb& db, const std::string& setId);

}  // namespace corvane
