#pragma once
// The owner record of a backup set on a destination: which installation
// runs the set since a take-over, kept where every machine that backs the
// set up must look before it stores anything.
//
// A take-over (services/sync/set_take_over.h) is recorded at the account,
// but the machine that gave the set up may never ask the account (a server
// that runs only the background runner, a `backup start` from the command
// line). Both machines store into the same place, so the proof is kept
// there too: the small object "users/<userId>/sets/<setId>/owner.json",
//   {"owning_installation_id": <installation id>,
//    "owning_device_id": <device id>, "owning_device_name": <name>,
//    "taken_over_at": <UTC time>}
// (the two device fields only when known). A set without the object is run
// by whichever machine holds it as its own, as before the record existed;
// one whose record names another installation is never written to here.
//
// Ordering with a run: a backup writes its store lock before it reads the
// record (the last read comes just before its manifest); a take-over writes
// the record before it looks for the locks of runs. Of a run and a take-over
// that meet, at least one sees the other.
//
// Pure functions and single reads and writes; any thread. Cost: one read
// (or one put) per call.

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "services/storage/backup_backend.h"

namespace corvane {

// "users/<userId>/sets/<setId>/owner.json".
std::string ownerRecordKey(const std::string& userId, const std::string& setId);

struct SetOwnerRecord {
  std::string installation;                // the installation that runs the set
  std::optional<std::string> deviceId;     // its device at the account, when known
  std::optional<std::string> deviceName;   // that device's name, when known
  std::string takenOverAt;                 // UTC, as utcIsoString writes it

  // "<device name>" or "device <id>" or "another installation".
  std::string ownerText() const;
  // The time of the take-over in this machine's local time,
  // "YYYY-MM-DD HH:MM", or the stored text when it does not read as a time.
  std::string whenText() const;
};

std::string ownerRecordBody(const SetOwnerRecord& record);
// The record in `body`; nothing when it is no owner record (not JSON, no
// installation).
std::optional<SetOwnerRecord> parseOwnerRecord(const Bytes& body);

// What a destination says of who runs the set.
struct OwnerLook {
  enum class Status {
    none,        // no record: the set is run as before records existed
    record,      // `record` holds it
    unreadable,  // the read failed, or the object is no owner record: `detail` says which
  };
  Status status = Status::none;
  std::optional<SetOwnerRecord> record;
  std::optional<Bytes> bytes;  // the object as read (kept to put it back)
  std::string detail;
};
OwnerLook readOwnerRecord(BackupBackend& backend, const std::string& userId, const std::string& setId);

// What a run of the set on `backend` may do, judged for installation
// `here` (none: this installation has no id, so any record is another's).
struct OwnerVerdict {
  // Set when the record names another installation: the set was taken over.
  std::optional<SetOwnerRecord> takenOver;
  // Set when the destination could not tell (its read failed, or its object
  // is no owner record): what the read found.
  std::optional<OwnerLook> unknown;
  bool mayStore() const { return !takenOver && !unknown; }
};
OwnerVerdict judgeOwnerRecord(BackupBackend& backend, const std::string& userId, const std::string& setId,
                              const std::optional<std::string>& here);
// The same, for this installation's ids with its earlier ones (`ours`): a
// record naming any of them is this installation's.
OwnerVerdict judgeOwnerRecord(BackupBackend& backend, const std::string& userId, const std::string& setId,
                              const std::set<std::string>& ours);

// What the account said of who runs a set, asked just before a run stores
// (services/sync/account_set_row.h): another installation (the set was
// taken over there), this installation, or nothing known (not signed in,
// the account not reached, no row).
struct AccountOwnerLook {
  enum class Answer { unknown, thisInstallation, anotherInstallation };
  Answer answer = Answer::unknown;
  std::optional<SetOwnerRecord> takenOver;  // with anotherInstallation: who runs it, since when
};
// Asks the account of set `setId` for this installation, `ours` holding its
// id and its earlier ones; never raises.
using AccountOwnerLookFn =
    std::function<AccountOwnerLook(const std::string& setId, const std::set<std::string>& ours)>;

// Who runs the set, weighed in this one place from the account's answer and
// `recordElsewhere`, an owner record naming another installation that a
// destination holds (none when no destination does):
//  - the account names another installation: taken over, whatever the
//    destinations hold (a record naming that same installation is kept as
//    the owner, for its device's name);
//  - the account names this one while a record names another: disputed,
//    a take-over there was cut short and is finished or undone by the
//    machine that made it; this run stores nothing, and the set stays this
//    machine's;
//  - the account could not be asked: the record decides alone;
//  - otherwise the set runs here.
struct OwnerDecision {
  enum class Verdict { runHere, takenOver, disputed };
  Verdict verdict = Verdict::runHere;
  std::optional<SetOwnerRecord> owner;  // takenOver and disputed: the other installation
  bool fromAccount = false;             // takenOver: only the account says so (no record names it)
};
OwnerDecision decideSetOwner(const AccountOwnerLook& account, const std::optional<SetOwnerRecord>& recordElsewhere);

// The refusal of a run of `setName` that a record on `destination` shows
// taken over: ""<name>" was taken over by <owner> on <when>, which runs it
// now: this machine no longer backs it up, and nothing was stored (the set's
// owner record on <destination> says so). To run it here again, take it
// over on this machine."
std::string takenOverRefusal(const std::string& setName, const SetOwnerRecord& record,
                             const std::string& destination);
// The same when the account says so and no destination holds the record:
// "... nothing was stored (the account says so). ..."
std::string takenOverRefusalByAccount(const std::string& setName, const SetOwnerRecord& record);
// The refusal of a run whose owner record on `destination` names `record`'s
// installation while the account still names this one (disputed above).
std::string disputedOwnerRefusal(const std::string& setName, const SetOwnerRecord& record,
                                 const std::string& destination);

// The failure of a run on `destination` whose owner record could not be
// read (`look`): "<destination> did not tell which installation runs this
// set (<detail>), so nothing was stored there: another machine may have
// taken the set over." and what to do (reach the destination, or remove an
// object that is no owner record).
std::string ownerUnknownText(const std::string& destination, const OwnerLook& look);

// A backup run refused because the set was taken over by another
// installation (the record that says so is kept).
class SetTakenOverError : public StateError {
 public:
  SetTakenOverError(const std::string& message, SetOwnerRecord record)
      : StateError(message), record_(std::move(record)) {}
  const SetOwnerRecord& record() const { return record_; }

 private:
  SetOwnerRecord record_;
};

}  // namespace corvane
