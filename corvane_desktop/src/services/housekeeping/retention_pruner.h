#pragma once
// RetentionPruner keeps the newest N restore points of one backup set on one
// destination that are proven whole, and deletes the manifests of older
// points no kept point needs. It never touches packs or index files: the
// chunk garbage collection that callers run right after it removes packs no
// remaining manifest references.
//
// A point counts among the N only when it is proven:
//  - complete: its run stored everything. Its manifest records that
//    ("run_complete", run_completeness.h), and a point marked under the
//    set's "incomplete/" folder (store_keys.h) is a failed run's whatever its
//    manifest says; a manifest of an older run without the record is
//    complete unless marked;
//  - readable: its manifest is read whole and parses to its end, its
//    encrypted body opened with its tag checked (point_reading.h), with the
//    encryptor given (or, while a key rotation is open, the previous key). A point that cannot be read (damaged, cut short, a read
//    the destination did not answer, a key not given) is kept while it is
//    newer than the oldest point kept, but never takes a readable point's
//    place;
//  - held (with `proveContent`): every chunk its manifest names is in a
//    pack that is there (point_content.h). A point whose data the store
//    lacks (a pack lost) no longer restores whole: it is kept likewise,
//    uncounted, and reported in `lackingContent` for the run's warning; one
//    whose data could not be checked (an index unreadable, a pack without
//    its index) is kept likewise too;
//  - restorable: with chains given (a SQL Server set), a point whose restore
//    cannot be planned from the points there is kept likewise, uncounted.
// Failed runs' points and unproven ones stay only while newer than the
// oldest of the N; at most N failed runs' points (so runs that keep failing
// do not pile up without end), while every unproven one stays (it may be
// whole: only proven points newer than it replace it). A pruned failed
// point's marker goes with it.
//
// Beyond the count:
//  - a point a kept point needs (the full and differential, and the logs in
//    between, of a kept SQL Server log) is never deleted: chains are pruned
//    whole or not at all;
//  - the run's own new point (`ownPoint`) is never deleted and comes first,
//    whatever its number says: a clock that ran ahead at another run, or was
//    set back during this one, cannot make a run prune what it just wrote;
//  - manifests are ordered newest first as restore points are
//    (restore_point_order.h, with its one clock tolerance); names that are
//    not run times sort before every run (oldest);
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
//    only that earlier key restores it;
//  - the caller hears of the manifests selected for deletion before the
//    first of them is deleted (`beforeDelete`), so that whatever it keeps
//    about them (this machine's record of the points it stored, a key
//    rotation's plan) is settled first: a stop between the two leaves a
//    point that is still there but no longer expected, never one expected
//    but deleted. When `beforeDelete` raises, nothing is deleted.
//
// What a whole read proved is kept on this machine beside the chunk
// cleanup's references (`refsCacheFolder`, manifest_refs_cache.h): a point
// whose manifest still has the version it had when it was read whole (a
// folder: the same file, size and times; S3 and Azure: the same ETag and
// size), and was opened by the key given (or the previous one), is judged
// by that proof and not read again. A manifest replaced, cut short or
// rewritten since has another version and is read whole again. Proofs are
// recorded on the entries the cleanup (or the run that wrote the manifest)
// made: a manifest without one is read whole each time until the cleanup
// has recorded its references.
//
// Never raises. Blocking; any thread; nothing is shared between calls. Cost:
// two listings, one whole read of each point from the newest back to the
// N-th proven one (of every point when chains are given) that has no proof
// at its version (with the cache: a version asked per point, and one load
// and save of the cache file), and one delete per selected manifest (and
// marker), strictly one after another.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/time_format.h"
#include "encryption/aes_gcm_encryptor.h"
#include "models/json_reading.h"
#include "services/housekeeping/point_content.h"
#include "services/keys/manifest_key_names.h"
#include "services/storage/backup_backend.h"

namespace corvane {

struct PruneResult {
  std::int64_t total = 0;    // manifest keys found under the set's prefix
  std::int64_t kept = 0;     // total minus the manifests selected for deletion
  std::int64_t deleted = 0;  // deletions that succeeded
  std::vector<std::string> deletedKeys;  // in the order deleted
  std::vector<std::string> earlierKeyKept;  // selected, but kept: under an earlier key
  // Kept without counting among the N: points that could not be proven
  // readable (or restorable), each with why.
  std::vector<std::string> unprovenKept;
  // Older than the N kept, but kept: a kept point needs them.
  std::vector<std::string> neededKept;
  // Kept without counting: readable points whose data the store lacks.
  std::vector<LackingPoint> lackingContent;
  std::optional<std::string> error;
  // Points judged: read whole now, or by the proof of an earlier whole read
  // at the same version.
  std::int64_t readWhole = 0;
  std::int64_t provenBefore = 0;

  // "PruneResult(total=<t>, kept=<k>, deleted=<d>)", with ", error=<e>" before
  // the closing parenthesis when there is an error.
  std::string toString() const;
};

// What one backup type's points need of each other. Retention hands it every
// point it could read, then asks what each kept point needs.
class PointChains {
 public:
  virtual ~PointChains() = default;
  // One readable point: its key and manifest (body opened).
  virtual void add(const std::string& key, const Json& manifest) = 0;
  // The other points (keys among those added) a restore of `key` needs;
  // nothing when no restore of it can be planned from them.
  virtual std::optional<std::vector<std::string>> needs(const std::string& key) const = 0;
};

class RetentionPruner {
 public:
  // Told the manifest keys about to be deleted, oldest first.
  using BeforeDelete = std::function<void(const std::vector<std::string>& manifestKeys)>;

  struct Options {
    const HeldKeyNames* held = nullptr;  // see above; null: no point is spared for its key
    BeforeDelete beforeDelete = {};
    // Opens body-encrypted manifests; null: none of them is proven readable.
    AesGcmEncryptor* encryptor = nullptr;
    // While a key rotation is open: the key of the points not moved yet.
    AesGcmEncryptor* previousEncryptor = nullptr;
    // The manifest the calling run just stored on this destination.
    std::optional<std::string> ownPoint = std::nullopt;
    // What points need of each other; null: each restores alone.
    PointChains* chains = nullptr;
    // The clock points are ordered by; absent: the system clock.
    std::optional<SystemTime> now = std::nullopt;
    // This machine's record of the points stored there: a listing that
    // lacks one of them deletes nothing. Null: no record is known.
    const std::set<std::string>* expectedPoints = nullptr;
    // Whether a point counts only when its data is in the store, too.
    bool proveContent = false;
    // The folder of this machine's manifest references cache
    // (ManifestRefsCache::defaultFolder() in the product); none: every
    // point judged is read whole.
    std::optional<std::filesystem::path> refsCacheFolder = std::nullopt;
  };

  // `retain` below 1 switches pruning off: nothing is listed.
  static PruneResult prune(BackupBackend& backend, std::int64_t retain, const std::string& setId,
                           const std::string& userId, const Options& options);

  static PruneResult pruneManifests(BackupBackend& backend, std::int64_t retain, const std::string& setId,
                                    const std::string& userId, const HeldKeyNames* held = nullptr,
                                    const BeforeDelete& beforeDelete = {},
                                    const std::set<std::string>* expectedPoints = nullptr);
};

}  // namespace corvane
