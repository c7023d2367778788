#pragma once
// RetentionPruner keeps the newest N complete restore points of one backup
// set on one destination and deletes the manifests of the older ones. A
// point whose run failed (marked under the set's "incomplete/" folder, see
// store_keys.h) does not count among the N: it stays while it is newer than
// the oldest point kept, at most N of them, and its marker goes with it. It never touches
// packs or index files: the chunk garbage collection that callers run right
// after it removes packs no remaining manifest references.
//
// Guarantees beyond the bare algorithm:
//  - manifests are ordered by the run start in their names as numbers, so the
//    newest run is never selected for deletion even where the names differ in
//    length; names that are not run times sort before every run (oldest);
//  - a listing that failed, or came back incomplete, deletes nothing and is
//    reported in `error` (an incomplete listing could hide the newest runs,
//    or the marks of failed ones); so does one that lacks a point of
//    `expectedPoints`, the caller's record of the points stored there (a
//    listing that looks whole may still leave the newest out);
//  - ".json" names that are not run numbers are no restore points: they
//    are neither counted nor deleted (isManifestKey);
//  - every failed deletion is logged and counted in `error`;
//  - given the keys this machine holds, a point selected for deletion whose
//    manifest is encrypted under an earlier key of this machine's set-up
//    that it no longer holds (manifest_key_names.h) is kept, not deleted:
//    this key's history cannot tell what it is, and only that earlier key
//    restores it. It keeps its place among the newest N (such points are
//    older than every point under the key now held, so they never push one
//    of those out). Costs one read of the first bytes of each selected
//    manifest, only while a key set-up is unlocked.
//  - the caller hears of the manifests selected for deletion before the
//    first of them is deleted (`beforeDelete`), so that whatever it keeps
//    about them (this machine's record of the points it stored, a key
//    rotation's plan) is settled first: a stop between the two leaves a
//    point that is still there but no longer expected, never one expected
//    but deleted. When `beforeDelete` raises, nothing is deleted.
//
// Never raises. Blocking; any thread; nothing is shared between calls. Cost:
// two listings and one delete per selected manifest (and marker), strictly
// one after another.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/keys/manifest_key_names.h"
#include "services/storage/backup_backend.h"

namespace corvane {

struct PruneResult {
  std::int64_t total = 0;    // manifest keys found under the set's prefix
  std::int64_t kept = 0;     // total minus the manifests selected for deletion
  std::int64_t deleted = 0;  // deletions that succeeded
  std::vector<std::string> deletedKeys;  // in the order deleted
  std::vector<std::string> earlierKeyKept;  // selected, but kept: under an earlier key
  std::optional<std::string> error;

  // "PruneResult(total=<t>, kept=<k>, deleted=<d>)", with ", error=<e>" before
  // the closing parenthesis when there is an error.
  std::string toString() const;
};

class RetentionPruner {
 public:
  // Told the manifest keys about to be deleted, oldest first.
  using BeforeDelete = std::function<void(const std::vector<std::string>& manifestKeys)>;

  // `retain` below 1 switches pruning off: nothing is listed.
  static PruneResult pruneManifests(BackupBackend& backend, std::int64_t retain, const std::string& setId,
                                    const std::string& userId, const HeldKeyNames* held = nullptr,
                                    const BeforeDelete& beforeDelete = {},
                                    const std::set<std::string>* expectedPoints = nullptr);
};

}  // namespace corvane
