#pragma once
// What a key rotation checks before it may forget the previous key: that
// every restore point of a set that should be on a destination is listed
// there. A point that is not listed (a stale copy of a drive mounted at the
// same path, the other drive of a swapped pair, an emptied or changed
// bucket) is not rotated, and would be left under a key that is then gone.
//
// Expected on a destination, for a walk that moves points to the new key:
// the points this machine recorded storing there (DestinationPresence),
// less those whose rows of the open rotation are done (under the new key
// already, wherever they lie now: the other drive of a pair), plus the rows
// not yet done, each on the first destination of its set that records it
// (else the set's first destination) when no destination of the set lists
// it. For an abort, which must bring every point back under the previous
// key, nothing is left out: every recorded point, and every row whatever
// its status. Points retention deleted on purpose have left both the
// records and the rows before they were deleted.
//
// Blocking; any thread. Costs a few database reads per set and destination.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "models/backup_set.h"
#include "services/rotation/dek_rotation_types.h"
#include "services/storage/destination_presence.h"

namespace corvane {

class LocalDb;

// Raised by the account's enumerator when a destination lists fewer of a
// set's points than expected. Carries the entries that were listed: the
// rotation moves those, then halts before it forgets the previous key.
class RotationShortfallError : public StateError {
 public:
  RotationShortfallError(const std::string& message, std::vector<RotationManifestEntry> listed)
      : StateError(message), listed_(std::move(listed)) {}
  const std::vector<RotationManifestEntry>& listed() const { return listed_; }

 private:
  std::vector<RotationManifestEntry> listed_;
};

struct PointsShortfall {
  std::string setName;
  std::string label;   // the destination kind's label
  std::string detail;  // DestinationPresence::shortfall
};

// The first destination of `sets`, in their order, that lists fewer points
// than expected; nothing when every one lists all of them. Destinations not
// in `listed` at all are taken as listing none.
std::optional<PointsShortfall> findPointsShortfall(LocalDb& db, const std::vector<BackupSet>& sets,
                                                   const ListedPoints& listed, RotationWalk walk = RotationWalk::rotate);

}  // namespace corvane
