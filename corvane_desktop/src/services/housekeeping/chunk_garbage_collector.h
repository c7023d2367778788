#pragma once
// ChunkGarbageCollector deletes the packs of one backup set on one
// destination that no manifest of the set references: mark every chunk id
// of every manifest (manifest_chunk_refs.h), then sweep the packs whole. A
// pack is kept as soon as one chunk of its index is referenced; chunks are
// never cut out of a pack.
//
// It deletes a pack only when it is sure the pack is garbage:
//  - every manifest must be read: one that is missing, fails to read or
//    parse, or is body-encrypted while no encryptor is given, skips the
//    whole sweep; so does a manifest listing that failed or came back
//    incomplete, or one that lacks a point of GcOptions::expectedPoints.
//    ".json" names that are not run numbers are no manifests and are passed
//    over (isManifestKey);
//  - an index read that failed, or an index that does not parse, keeps its
//    pack; so does an index the packs listing names that a read answers as
//    absent (a server answering 404 while it heals): the listing proves it
//    is there. A pack whose index is not listed and two reads answer absent
//    has no index; once every index was read it is deleted when every
//    referenced chunk is listed by some index (it can hide nothing a point
//    names), and otherwise its own bytes decide (provePackWithoutIndex): a
//    pack holding a referenced chunk gets its index back from them
//    (GcResult::rebuiltIndexes and a warning) and is kept, one whose bytes
//    prove nothing is kept;
//  - packs younger than the grace period (24 hours by default, measured from
//    the run start in the pack's name) are never deleted, nor packs whose
//    name carries no run start: a backup run, in this process or another,
//    uploads its pack and index before its manifest, and in between no
//    manifest references them. One exception: a pack without an index
//    whose run left its backup lock behind, dead (stale, or its process
//    gone on this machine), is judged at once as above: the run was killed
//    or cut off after its pack, and a run whose lock lapsed never writes its
//    index (storeRunPack's beforeIndex), so nothing will ever index that
//    pack;
//  - it holds the set's exclusive store lock (sweep_lock.h) from before the
//    manifests are listed until it returns, and sweeps nothing while a fresh
//    backup lock of the set exists (result `skippedForBackup`): a running
//    backup may have deduplicated against an old pack that no manifest
//    references any more. A lock that lapsed mid-sweep is re-checked before
//    the next delete, and the sweep stops when that fails;
//  - a pack is never deleted on the word of its index alone while some
//    referenced chunk is listed by no index (nor explained by a damage
//    record): one changed byte of a chunk id in an index hides the content
//    older restore points need, and makes its pack look like garbage. Then
//    each pack the sweep would delete is first checked against its own
//    bytes (unreferenced_pack_proof.h): an index they prove goes with its
//    pack as before; a damaged one is replaced by the index they prove, and
//    the pack is kept when that lists a referenced chunk; a pack they prove
//    nothing about is kept and logged. Packs whose index lists no
//    referenced chunk are therefore deleted after every index was read.
//    The packs kept for a referenced chunk whose index is in doubt (it
//    lists a chunk no manifest names, or one id twice: a record whose id
//    was changed, or copied onto another) are checked the same way first,
//    a few per sweep (those repeating an id, then those with the fewest
//    unnamed chunks), and an index their bytes prove damaged is rebuilt
//    (GcResult::rebuiltIndexes and a warning): content only older restore
//    points need is listed again, whichever point needs it;
//  - the index goes first and the pack only once its index is gone, so a
//    failed delete never leaves an index that points at a missing pack (the
//    catalog would take its chunks as stored and later backups would skip
//    them). An orphan pack left by a failed pack delete has no index and is
//    collected by the next sweep. The pack's key markers ("<stem>.key-<tag>")
//    go last.
//
// With a references cache (GcOptions::refsCacheFolder), a manifest whose
// stored object still has the version the cache saw is not fetched again:
// its references come from the cache (manifest_refs_cache.h), and a cached
// body-encrypted manifest still counts as unreadable while no encryptor is
// given, so a cleanup marks and deletes exactly what it would from the
// manifests themselves. Manifests that changed or are new are read and
// recorded; gone ones are dropped from the cache. A cache that cannot be
// read or written only costs time (logged).
//
// Never raises: failures are logged ("ChunkGarbageCollector: ...") and
// reported in the result. Blocking; any thread; each fetch and delete waits
// for the one before. Cost: every manifest fetched (and decrypted when
// body-encrypted) and every index fetched once; pack files are never read,
// except those checked while referenced content is listed by no index
// (each read once or twice, and its index read again).
// With the cache, an unchanged manifest costs a version check instead (a
// stat for a folder destination; a read and a hash for others).
// The lock adds a put, a listing and a read per lock object at the start, a
// put every few minutes while the sweep runs and a remove at the end.
// Callers run it after pruning, once their own run on that destination ended.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/time_format.h"
#include "encryption/aes_gcm_encryptor.h"
#include "services/housekeeping/store_lock.h"
#include "services/storage/backup_backend.h"

namespace corvane {

struct GcResult {
  std::int64_t totalChunks = 0;          // chunk counts of every index read and parsed
  std::int64_t packsRetainedChunks = 0;  // chunks of retained packs, +1 per pack kept without a readable index
  std::int64_t packsDeleted = 0;         // deleted keys / 2, rounded down
  std::vector<std::string> deletedKeys;  // in the order deleted: ".idx" then ".pack" per pack
  // Sweep skipped: the unreadable manifests; otherwise the packs whose index
  // could not be read or parsed.
  std::int64_t unreadable = 0;
  // Packs kept only because they are younger than the grace period or their
  // name carries no run start.
  std::int64_t packsInGracePeriod = 0;
  // Nothing swept because a backup of the set was running (also in `error`).
  bool skippedForBackup = false;
  // While some referenced chunk was listed by no index: packs whose index
  // listed no referenced chunk that were kept all the same, because their
  // own bytes proved the index damaged (rebuilt, listing a referenced
  // chunk) or proved nothing.
  std::int64_t packsKeptForHiddenContent = 0;
  // The indexes rebuilt from their packs thereby, and one line for the
  // run's result per index.
  std::vector<std::string> rebuiltIndexes;
  std::vector<std::string> warnings;
  std::optional<std::string> error;

  // "GcResult(packs_retained_chunks=<n>, packs_deleted=<n>, total_chunks=<n>,
  // unreadable=<n>, error=<error or null>)".
  std::string toString() const;
};

struct GcOptions {
  // The key service's encryptor while the data key is unlocked; null when
  // locked (body-encrypted manifests are then unreadable and nothing is swept).
  AesGcmEncryptor* encryptor = nullptr;
  // While a data-key rotation is open, its other key: a manifest the rotation
  // has not moved yet (or already has) opens under it. Null otherwise.
  AesGcmEncryptor* fallback = nullptr;
  // The time the ages of packs are measured against; absent: the system clock.
  std::optional<SystemTime> now;
  std::chrono::milliseconds gracePeriod = std::chrono::hours(24);
  // The store lock's clock and intervals.
  StoreLockOptions lock;
  // Where the manifest references cache of each set and destination is kept
  // (ManifestRefsCache::defaultFolder() in the product); none: every
  // manifest is read on every sweep.
  std::optional<std::filesystem::path> refsCacheFolder;
  // This machine's record of the restore points stored there (manifest file
  // names); none: no record. A manifest listing that lacks one of them
  // sweeps nothing: the packs only that point needs would look like garbage.
  std::optional<std::set<std::string>> expectedPoints;
};

class ChunkGarbageCollector {
 public:
  static GcResult sweep(BackupBackend& backend, const std::string& setId, const std::string& userId,
                        const GcOptions& options = {});
};

}  // namespace corvane
