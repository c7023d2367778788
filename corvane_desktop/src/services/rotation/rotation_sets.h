#pragma once
// The backup sets a data-key rotation walks: this machine's own. The sets of
// other devices of the account (read-only mirrors, and sets that came from
// the account while their owner is unknown) are stored under the same
// account prefix, often on the same destination, but their owners keep using
// the key they were made under: rewriting them under this machine's new key
// would leave their owner unable to restore them or to chain its next
// backup on them, and one under a key of its own would halt the rotation
// for good. Whose a set is follows BackupSet::ownedByAnotherDevice against
// this machine's device id, the rule every other road applies.
//
// Blocking (reads the settings and the sets); any thread with its own LocalDb.

#include <cstdint>
#include <string>
#include <vector>

#include "models/backup_set.h"

namespace corvane {

class LocalDb;

struct RotationSets {
  std::vector<BackupSet> own;          // in the order the database lists them
  std::int64_t otherDevicesLeftOut = 0;  // sets of other devices not walked
};

RotationSets rotationSets(LocalDb& db);

// What a rotation says of the sets it left out: "1 set of another device
// left out: it stays under its owner's key" (n sets: "n sets of other
// devices left out: they stay under their owners' keys"); empty for none.
std::string otherDeviceSetsText(std::int64_t leftOut);

}  // namespace corvane
