#pragma once
// The owner records one take-over writes on the destinations of a set
// (set_owner_record.h), and their putting back when the take-over is not
// recorded at the account.
//
// A record is "ours" when it names this take-over's installation and time;
// putting back touches only ours, so a take-over that lost the account to
// another made at the same time never removes the winner's record. What a
// record is put back to follows the account's row as read (the one record
// that decides): the take-over the row records, unless the record that was
// there before names that same installation; else the record that was there
// before; else no record at all.
//
// Blocking (a read and a write or removal per destination); any thread but
// the window's loop. Not shared between threads.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/backup_set.h"
#include "services/housekeeping/set_owner_record.h"
#include "services/storage/backup_backend.h"

namespace corvane {

// Opens one destination of the set as this machine reaches it.
using TakeOverBackendBuilder = std::function<std::shared_ptr<BackupBackend>(const DestinationConfig&)>;

// What the records are put back to: the installation the account's row
// names, and the take-over it records (set_owner_record.h's form), when any.
struct RecordsTarget {
  std::optional<std::string> installation;
  std::optional<SetOwnerRecord> takeOver;
};

// "<kind label>" or "<kind label> (<local path>)".
std::string destinationText(const DestinationConfig& destination);

class TakeOverRecords {
 public:
  TakeOverRecords(const BackupSet& set, std::string storeUser, SetOwnerRecord ours, TakeOverBackendBuilder build);

  // Writes ours on each destination, in the set's order, and stops at the
  // first that cannot hold it: a folder with no folder of the set on this
  // machine (not connected here, another machine's own disk, or one the set
  // never stored on), a record that cannot be read first, a write refused.
  // Answers that destination and why ("<label> (<why>)"), nothing when all
  // hold ours. Putting back what was written is the caller's.
  std::optional<std::string> writeAll();

  // Puts back each destination whose record is still ours, toward `target`.
  // Answers "" when none of ours stays, else a sentence naming where it
  // stays (a destination that could not be read or written), which the
  // caller adds to what it says.
  std::string putBack(const RecordsTarget& target);

 private:
  // The destination's backend, or none for a folder without the set's
  // folder on this machine (`why` says so).
  std::shared_ptr<BackupBackend> open(const DestinationConfig& destination, std::string& why) const;
  // The destination opened (as open) and its owner record read there.
  std::pair<std::shared_ptr<BackupBackend>, OwnerLook> lookAt(const DestinationConfig& destination,
                                                              std::string& why) const;
  bool isOurs(const SetOwnerRecord& record) const;

  const BackupSet& set_;
  std::string storeUser_;
  SetOwnerRecord ours_;
  TakeOverBackendBuilder build_;
  // By destination index: the object there before ours was written (none:
  // no record), for the destinations written.
  std::map<std::size_t, std::optional<Bytes>> before_;
};

}  // namespace corvane
