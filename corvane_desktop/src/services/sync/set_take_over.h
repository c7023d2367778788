#pragma once
// Taking over another device's backup set: the user says that this machine
// runs the set from now on (the machine that made it was reinstalled or
// replaced, so its sets are another device's to this new installation).
// One road for the window and the command line.
//
// In order, each step refusing with its reason (StateError) before anything
// is changed:
//  1. the set is another device's here, and this machine is signed in to an
//     account with a device id and has an installation id;
//  2. the account still holds the set (read afresh, so what its device
//     changed since the last synchronisation is what this machine takes);
//  3. no run of the set is live at its destinations, as far as they can be
//     seen: a fresh lock of a backup, a chunk collection or a key rotation
//     of another holder (the probe looks; a destination it cannot look at
//     is reported, not refused);
//  4. the set's owner record (set_owner_record.h) is written on each of its
//     destinations, naming this installation: the proof the machine that
//     ran the set finds before its next run, whatever it synchronises. A
//     destination that cannot be written refuses the take-over, and the
//     records written on the others are put back as they were; only a
//     folder that is not on this machine at all (another machine's disk, a
//     drive not connected) is passed over, and named in the result;
//  5. the locks are looked at again: a run that started before the records
//     were there steps back when it reads them; one still live after
//     `runsSettle` refuses the take-over, the records put back;
//  6. the account's row is written with this device as the owner, this
//     installation as the one that runs the set ("owning_installation_id"),
//     when ("taken_over_at"), and where the set stores its points
//     ("store_user_id", kept); when the account refuses, the records are put
//     back;
//  7. the set is stored here as this machine's.
// The installation that ran the set before finds the record before its next
// run (any road: the window, the background runner, the command line),
// refuses it and makes its row another device's set; its synchronisation
// with the account (BackupSetSyncService) and the background runner's look
// at the account do the same. Each says so in its log and on the set's
// card.
//
// Blocking (two requests, the probe's listings, a read and two writes per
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

namespace corvane {

// What a look at a set's destinations found: runs going on there now, each
// named with its destination and holder, and destinations that could not
// be looked at, each with why.
struct LiveRunLook {
  std::vector<std::string> live;
  std::vector<std::string> unseen;
};
using LiveRunProbe = std::function<LiveRunLook(const BackupSet& set, const std::string& storeUserId)>;
// Opens one destination of the set as this machine reaches it.
using TakeOverBackendBuilder = std::function<std::shared_ptr<BackupBackend>(const DestinationConfig&)>;

// The probe of every road: the lock objects of the set on each of its
// destinations (backend built by `build`), read as a backup or a collection
// reads them (lock_records.h); a fresh one of any kind is a live run. One
// listing and a read per lock on each destination.
LiveRunLook lookForLiveRuns(const BackupSet& set, const std::string& storeUserId,
                            const std::function<std::shared_ptr<BackupBackend>(const DestinationConfig&)>& build);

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
  // Folder destinations not on this machine, so not told of the take-over:
  // the machine that ran the set learns of it there only from the account.
  std::vector<std::string> notTold;
};

// What taking `setName` over does, in words for a confirmation (the
// window's dialog and the command line say the same): `ownerName` names
// the device that runs it now.
std::string setTakeOverEffects(const std::string& setName, const std::string& ownerName);

SetTakeOverResult takeOverBackupSet(LocalDb& db, BackupApiClient& api, const BackupSet& set,
                                    const SetTakeOverContext& context, const LiveRunProbe& probe,
                                    const TakeOverBackendBuilder& build);

}  // namespace corvane
