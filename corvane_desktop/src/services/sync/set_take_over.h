#pragma once
// Taking over another device's backup set: the user says that this machine
// runs the set from now on (the machine that made it was reinstalled or
// replaced, so its sets are another device's to this new installation).
// One road for the window and the command line. A take-over is whole or not
// at all: it ends with the set this machine's at the account, on every
// destination and here, or with nothing of it left; one cut short (the
// process killed, the account's answer lost) is settled later the same way.
//
// In order, each step refusing with its reason (StateError) before anything
// is changed:
//  1. the set is another device's here, and this machine is signed in to an
//     account with a device id and has an installation id; an earlier
//     take-over of the set cut short here is settled first (below);
//  2. the account still holds the set (read afresh, so what its device
//     changed since the last synchronisation is what this machine takes);
//  3. no run of the set is live at its destinations, as far as they can be
//     seen: a fresh lock of a backup, a chunk collection or a key rotation
//     of another holder (the probe looks; a destination it cannot look at
//     is reported, not refused);
//  4. the take-over is noted as under way (take_over_journal.h), then the
//     set's owner record (set_owner_record.h) is written on each of its
//     destinations, naming this installation: the proof the machine that
//     ran the set finds before its next run, whatever it synchronises. A
//     destination that cannot hold it (a folder with no folder of the set
//     on this machine, a refused write) refuses the take-over, and the
//     records written are put back (take_over_records.h);
//  5. the locks are looked at again: a run that started before the records
//     were there steps back when it reads them; one still live after
//     `runsSettle` refuses the take-over, the records put back;
//  6. the account's row is written with this device as the owner, this
//     installation as the one that runs the set ("owning_installation_id"),
//     when ("taken_over_at"), and where the set stores its points
//     ("store_user_id", kept), on the condition that the row is still the
//     one read in step 2: of two take-overs at once one is recorded, the
//     other refused ("changed at the account meanwhile"). A refusal of the
//     account puts the records back. An answer that did not come (no answer,
//     a gateway's error, a server error) is not taken for a refusal: the row
//     is read back, and a row that names this take-over counts as written;
//     one that does not puts the records back; when it cannot be read
//     either, the records stay, the take-over stays noted and unsettled, and
//     the caller hears so (a StateError, never success);
//  7. the set is stored here as this machine's, and the note removed.
// The installation that ran the set before finds the record before its next
// run (any road: the window, the background runner, the command line), and
// every run there asks the account too (account_set_row.h): the account
// decides, so a run refuses and the set becomes another device's there.
//
// Blocking (requests, the probe's listings, a read and a write per
// destination, and up to `runsSettle` of looking at the locks again); any
// thread but the window's loop.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/backup_api_client.h"
#include "services/database/local_db.h"
#include "services/storage/backup_backend.h"
#include "services/sync/take_over_records.h"

namespace corvane {

// What a look at a set's destinations found: runs going on there now, each
// named with its destination and holder, and destinations that could not
// be looked at, each with why.
struct LiveRunLook {
  std::vector<std::string> live;
  std::vector<std::string> unseen;
};
using LiveRunProbe = std::function<LiveRunLook(const BackupSet& set, const std::string& storeUserId)>;

// The probe of every road: the lock objects of the set on each of its
// destinations (backend built by `build`), read as a backup or a collection
// reads them (lock_records.h); a fresh one of any kind is a live run. One
// listing and a read per lock on each destination.
LiveRunLook lookForLiveRuns(const BackupSet& set, const std::string& storeUserId, const TakeOverBackendBuilder& build);

struct SetTakeOverContext {
  std::optional<std::string> accountUserId;
  std::optional<std::string> deviceId;
  // The user part of store keys for a set whose row does not say where it
  // stores (made by builds before that was recorded): the settings'
  // storagePrefixId, which such a device used while signed in.
  std::string storagePrefixId;
  // This device's name, for the owner record the other machine reads.
  std::optional<std::string> deviceName = std::nullopt;
  // How long a run found live once the owner records are written may take
  // to step back before the take-over is refused.
  std::chrono::milliseconds runsSettle = std::chrono::seconds(10);
  // The set is this machine's, and another writer (a copy of this
  // installation) stores into it: the take-over records which of the two
  // keeps it, on its destinations and at the account.
  bool fromAnotherWriter = false;
};

struct SetTakeOverResult {
  BackupSet set;                              // as stored here now
  std::optional<std::string> previousOwner;   // the device id the account named
  std::vector<std::string> unseen;            // destinations not looked at, with why
};

// What taking `setName` over does, in words for a confirmation (the
// window's dialog and the command line say the same): `ownerName` names
// the device that runs it now.
std::string setTakeOverEffects(const std::string& setName, const std::string& ownerName);

SetTakeOverResult takeOverBackupSet(LocalDb& db, BackupApiClient& api, const BackupSet& set,
                                    const SetTakeOverContext& context, const LiveRunProbe& probe,
                                    const TakeOverBackendBuilder& build);

// How a take-over cut short on this machine was settled.
struct SettledTakeOver {
  enum class Outcome {
    finished,   // the account holds it: the set is this machine's now
    undone,     // the account does not: its records are put back, the note removed
    unsettled,  // not known yet (the account or a destination not reached): noted still
  };
  std::string setId;
  std::string setName;
  Outcome outcome = Outcome::unsettled;
  std::string detail;  // unsettled: why, in words for the user
};

// Settles every take-over cut short on this machine (take_over_journal.h)
// by the account's row of its set, which decides: a row naming this
// installation and the take-over's time finishes it; any other row (or
// none) undoes it. Without take-overs under way it makes no request; with
// any, one listing of the account's sets and the records' reads and writes.
// Called before each synchronisation of the window, by the background
// runner's pass, and by the command line's take-over and set listing.
// Never raises for the account or a destination (each is logged and the
// take-over stays noted); database errors reach the caller.
std::vector<SettledTakeOver> settleCutShortTakeOvers(LocalDb& db, BackupApiClient& api,
                                                     const TakeOverBackendBuilder& build);

// What `sets list` and the window say of a set whose take-over here is not
// settled: "This machine's take-over of it is not settled yet: ...".
std::string unsettledTakeOverText();

}  // namespace corvane
