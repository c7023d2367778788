#pragma once
// The account's row of one backup set, read afresh, and what it says of who
// runs the set. Of the three records of whose a set is (the mark of where it
// was made, the owner record on each destination, the account's row), the
// account's row decides whenever it can be read: a take-over writes it last,
// after the owner records, conditionally on the row as it read it
// (BackupApiClient's "If-Match"), so of two take-overs at once exactly one
// is recorded there. The owner records decide alone only where the account
// cannot be asked (set_owner_record.h).
//
// Blocking (one listing of the account's sets per read); any thread.

#include <optional>
#include <set>
#include <string>

#include "api/backup_api_client.h"
#include "services/housekeeping/set_owner_record.h"

namespace corvane {

// The text under `key` of an account's row; none when absent, not text or empty.
std::optional<std::string> rowText(const Json& row, const char* key);

struct AccountSetRow {
  Json row;  // as the account holds it, "updated_at" and "deleted_at" included

  bool deleted() const;
  // The row's change time as the account wrote it: what a conditional write
  // or deletion of the row names.
  std::optional<std::string> updatedAt() const;
  // The installation the row names as the one that runs the set.
  std::optional<std::string> installation() const;
  // The take-over the row records (the installation, its device and when),
  // as an owner record on a destination would hold it; none when the row
  // names no installation or no time of a take-over.
  std::optional<SetOwnerRecord> takeOver() const;
};

// The account's row of `setId`, or none when the account holds no row of
// it (a deleted set's row is returned, marked deleted). Raises what the
// client raises.
std::optional<AccountSetRow> readAccountSetRow(BackupApiClient& api, const std::string& setId);

// Whether `row` names an installation other than this one as the one that
// runs the set (the set was taken over there): `ours` holds this
// installation's id and its earlier ones (LocalDb::installations). A row
// that names none (written by builds before installations were named), or
// an installation without an id of its own (`ours` empty), names no other.
// The one rule for the synchronisation, deletions and runs alike.
bool namesAnotherInstallation(const Json& row, const std::set<std::string>& ours);

// What the account says of who runs set `setId`, asked just before a run
// stores (an AccountOwnerLookFn): another installation (taken over there),
// this one, or nothing known (no row, a deleted row, the account not
// reached: logged with the reason). Never raises.
AccountOwnerLook lookAtAccountOwner(BackupApiClient& api, const std::string& setId,
                                    const std::set<std::string>& ours);

// The look of every road that runs sets (the window, the background runner,
// the command line) through `api`, which must outlive it; asks nothing
// while the client holds no sign-in. Empty for a null `api`.
AccountOwnerLookFn accountOwnerLookThrough(BackupApiClient* api);

}  // namespace corvane
