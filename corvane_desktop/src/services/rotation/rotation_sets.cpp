/*
 * Splits the database's backup sets by owner, keeping this machine's own and merely counting the
 * rest, and words that count for display.
 */
#include "services/rotation/rotation_sets.h"

#include "services/database/local_db.h"

namespace corvane {

RotationSets rotationSets(LocalDb& db) {
  RotationSets sets;
  // Bound by non-const reference so that an own set can be moved out.
  for (BackupSet& set : db.getBackupSets()) {
    if (set.ownedByAnotherDevice()) {
      ++sets.otherDevicesLeftOut;
    } else {
      sets.own.push_back(std::move(set));
    }
  }
  return sets;
}

std::string otherDeviceSetsText(std::int64_t leftOut) {
  if (leftOut <= 0) return "";
  if (leftOut == 1) return "1 set of another device left out: it stays under its owner's key";
  return std::to_string(leftOut) + " sets of other devices left out: they stay under their owners' keys";
}

}  // namespace corvane
