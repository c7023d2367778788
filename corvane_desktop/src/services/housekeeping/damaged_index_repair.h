#pragma once
// What a backup does about the set's indexes that no longer parse (a
// damaged disk, a tool that wrote over one), that no longer follow their
// pack, or that their pack proves wrong (IndexSuspicions). Without its
// index a pack's chunks are invisible: the backup stores them again and
// every older restore point that needs them fails, while the run itself
// looks like a success.
// So a run that meets such an index:
//  - rebuilds it from the pack's own bytes where they allow it
//    (pack_index_rebuild.h: a plaintext pack, or one sealed under the key
//    the run reads manifests with or, while a data-key rotation is open,
//    under the rotation's other key, as packs not yet moved are) and stores
//    the rebuilt index in its place, every record proven by a hash, so the
//    older points restore again;
//  - counts the restore points that need the pack (those naming a chunk the
//    rebuilt index holds) or, when it could not rebuild, the points naming a
//    chunk no readable index lists;
//  - returns a warning naming each damaged index, how many points need it
//    and what became of it, for the run's result.
// Manifests that cannot be read (encrypted without the key, damaged) are
// logged and left out of the counts. A listing of the set's manifests or
// packs that fails or is cut short raises StorageError: read as "nothing
// there" it would count no point as needing an index and hide damage.
// One bad read proves nothing (a body cut short or changed on the way): an
// index is judged damaged only when a fresh read of it fails the same check
// and a later read (the one that counts what points miss) does too, else it
// is left alone and not reported, and the run does not fail for it. It is
// replaced only by a rebuild that places every body of its pack (tried
// twice, each from fresh reads of the pack), never by one that lists fewer
// pieces than the pack holds or than the stored index names; when no whole
// rebuild can be made the stored index stays as it is and the review says
// so (failed()), so the run is reported failed.
//
// Blocking, on the caller's thread; call while holding the set's backup
// lock (a collection must not delete the pack meanwhile). Cost: every
// manifest of the set read once, and each damaged index's pack read once.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "encryption/aes_gcm_encryptor.h"
#include "services/catalog/index_pack_check.h"
#include "services/storage/backup_backend.h"

namespace corvane {

class RunLogger;

struct DamagedIndexOutcome {
  std::string idxKey;
  std::int64_t pointsNeedingIt = 0;
  bool rebuilt = false;        // a rebuilt index was stored in its place
  bool complete = false;       // and it places every body of the pack
  std::int64_t chunks = 0;     // records of the rebuilt index (or of the partial walk)
  bool packMissing = false;    // no pack to rebuild from
  // Of an index left damaged: per restore point that needs it, the chunks it
  // misses (places in the review's missingIds), so the run can tell which of
  // them it stored again from the source (settle); and the points that
  // restore again thereby.
  std::vector<std::vector<std::uint32_t>> missingPerPoint;
  std::int64_t pointsRestoredAgain = 0;
};

struct DamagedIndexReview {
  std::vector<DamagedIndexOutcome> indexes;
  // Every chunk some point misses, once: the points share most of them.
  std::vector<std::string> missingIds;
  // Indexes that read whole on a fresh read: the catalog should read them again.
  int readWholeAgain = 0;
  bool anyRebuilt() const;
  // Whether the caller's catalog should be loaded again (an index was
  // rebuilt, or reads whole now).
  bool reloadCatalog() const { return anyRebuilt() || readWholeAgain > 0; }
  // A confirmed damaged index whose pack is there but could not be rebuilt
  // whole: left as it is, and the run must not report success.
  bool failed() const;
  // Once the run has stored its files: a point that needed a damaged index
  // only for chunks the run stored again (`storedAgain`) restores again and
  // is no longer counted as missing data.
  void settle(const std::function<bool(const std::string&)>& storedAgain);
  // The warning for the run's result; empty when there was nothing to say.
  std::string warning() const;
};

// The damaged indexes a run should review: those its own catalog met and,
// while a data-key rotation is open (`rotationOpen`), those of the set's
// packs under the rotation's other key, which the run's catalog leaves out
// but restores still read. Costs one more read of every index of the set
// while a rotation is open.
std::vector<std::string> damagedIndexesToReview(BackupBackend& backend, const std::string& userId,
                                                const std::string& setId, const std::vector<std::string>& runDamaged,
                                                bool rotationOpen);

// Indexes that parse and follow one another from their pack's first body,
// but that a run has reason to doubt: a changed byte inside a record (a
// chunk id, a length) leaves an index in step. Each is checked against its
// pack (index_pack_check.h): the pack's bodies, each proven by its id, give
// the index to store in its place when they give another one; the index is
// damaged then, reported as any other, and nothing is blamed on the pack.
// An index the pack does not prove wrong is left alone and not reported.
struct IndexSuspicions {
  // Indexes whose records reach past their pack's end
  // (ChunkResolver::indexesPastPackEnd): a pack cut short, or a length
  // changed. The record cut at the pack's end is opened first; only when it
  // holds its chunk is the pack walked, so a pack really cut short costs one
  // read of that record.
  std::vector<std::string> pastPackEnd;
  // The newest restore point names content the run's catalog lacks: some
  // index may list it under a changed id. When the set's manifests name
  // content that no index of the set lists, nor any damage record, the
  // indexes listing a chunk no manifest names are checked, those with the
  // fewest such chunks first and a few per run (each check reads a pack).
  bool contentMissing = false;
  bool any() const { return !pastPackEnd.empty() || contentMissing; }
};

// The lengths a walk of one of the set's packs looks for
// (pack_index_rebuild.h), from every manifest of the set that reads, opened
// with `reader` or `otherKey`: a file backup's file sizes, and every length
// up to the largest chunk when some manifest names content-defined chunks.
// The ids wanted and the key are left to the caller. A manifest that cannot
// be read is passed over and told to `onError`. Costs a read of every
// manifest.
PackRebuildHints packWalkHints(BackupBackend& backend, const std::string& userId, const std::string& setId,
                               AesGcmEncryptor* reader, AesGcmEncryptor* otherKey,
                               const std::function<void(const std::string&)>& onError);

// Stores, in place of `storedIdx` (the bytes of `idxKey` that `check` was
// made of), the index its pack proves (checkIndexAgainstPack): only when the
// check found the stored index damaged and the proven one lists no fewer
// records than the stored one names, so an index is never replaced by one
// listing fewer pieces. True when stored; otherwise `whyNot` says why, for
// the caller's log. Never raises.
bool storeProvenIndex(BackupBackend& backend, const std::string& idxKey, ByteSpan storedIdx,
                      const IndexPackCheck& check, std::string& whyNot);

// `indexed(id)` tells whether a readable index of the set lists the chunk
// (the run's catalog). `otherKey` (null when no rotation is open) is the
// other key of an open data-key rotation: manifests and packs not opened
// by `manifestReader` are tried with it.
DamagedIndexReview repairDamagedIndexes(BackupBackend& backend, const std::string& userId, const std::string& setId,
                                        const std::vector<std::string>& damagedIdxKeys,
                                        AesGcmEncryptor* manifestReader, AesGcmEncryptor* otherKey,
                                        const std::function<bool(const std::string&)>& indexed, RunLogger& log,
                                        const IndexSuspicions& suspicions = {});

}  // namespace corvane
