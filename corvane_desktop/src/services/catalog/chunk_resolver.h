#pragma once
// ChunkResolver: the catalog of the chunks stored for one backup set on one
// destination. It reads the index files of the set's packs once, maps every
// chunk id to its pack and byte range, and then serves two callers:
//  - backup runners ask contains() before storing a chunk, and name their
//    own pack, index and key marker with packKeyFor(), idxKeyFor() and
//    markerKeyFor() of their start time;
//  - restores fetch stored chunk bodies, by a ranged read of the pack, or out
//    of whole packs downloaded once and kept in a bounded cache when a
//    restore wants at least a quarter of a pack's chunks (planRestore()).
// Bytes handed out are the chunk as stored; decrypting and decoding are the
// caller's.
//
// Which packs a catalog takes in depends on how it is loaded (PackKeyTag
// explains the key markers):
//  - loadCatalogForBackup(tag): only packs that carry the key marker of the
//    run's tag and whose .pack object is listed, so a backup never reuses a
//    chunk it could not restore (stored under another data key, in plaintext
//    when the run encrypts or the reverse, or in a pack already deleted).
//    While a data-key rotation is open, packs marked with its other key are
//    taken in too, after the run's own: every restore of the run's point
//    then holds both keys, and the rotation moves those packs before it
//    forgets that key;
//  - loadCatalogForRestore(tag): every pack, packs marked with the tag first,
//    so a chunk stored under several keys resolves to the copy the restore
//    can decrypt; among those, packs whose .pack object is listed come
//    before indexes whose pack is gone (a collection or a loss removed it).
//    While a data-key rotation is open a restore holds two keys: given the
//    other key's tag too, the catalog also knows the packs marked with it
//    (isMarkedWithOtherTag), so that a restore reads each pack with the key
//    its marker names first;
//  - loadCatalog(): every pack in listing order, listed packs first (tools
//    that only read);
//  - loadCatalogOfPresentPacks(): every pack whose .pack object is listed,
//    whatever its key, leaving out what lies past a pack's end where the
//    destination tells lengths cheaply: what the store still holds, as
//    retention proves a point's content by it.
// For a chunk held by several packs taken in, the pack taken in first wins;
// the restore and read-only catalogs keep the others as alternatives
// (locateAll), and their fetches turn to the next pack holding the chunk
// when a pack or its range turns out absent.
// Every catalog leaves out the copies a restore recorded as damaged
// (damaged_chunks.h): a backup stores their content again, and a restore
// reads another copy or names the damage.
// One read proves nothing on its own: an index that does not parse, or whose
// records do not follow one another, is read once more, and the second
// read is taken; only damage that holds on it counts.
// Index files that cannot be read or parsed are logged ("ChunkResolver: ...")
// and skipped; loading never raises. An index the listing names that a read
// calls absent is read once more, and when it is still absent it counts as
// one that could not be read: the listing proves it is there (a server that
// answers 404 while it heals, a folder being put back). An index whose records do not follow
// one another from the pack's first body (a writer lays bodies back to back,
// so a record out of step was changed after it was written) is misfit: the
// backup catalog leaves it out and names it among damagedIndexes(), so the
// run rebuilds it; readers keep its records but know not to blame the pack
// for what they fetch through it (indexMisfits()). The backup catalog also
// leaves out records that end beyond their pack's length where the
// destination tells lengths cheaply: a pack cut short no longer holds them,
// so the run stores their content again; it names those indexes
// (indexesPastPackEnd()), since a length changed in the index looks the same
// until the pack's bytes are read.
//
// Threads: load once (the first load call reads the store; later ones return
// at once), then look up and fetch from any number of threads. Fetches block
// on the backend and raise what the backend raises. Memory: 56 bytes per
// distinct chunk (ChunkTable) plus one text per pack, and the pack cache
// (512 MiB at most by default).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hashing/content_hasher.h"
#include "pack/pack_reader.h"
#include "services/catalog/chunk_bytes.h"
#include "services/catalog/chunk_table.h"
#include "services/catalog/pack_cache.h"
#include "services/catalog/pack_index_rebuild.h"
#include "services/catalog/pack_key_tag.h"
#include "services/storage/backup_backend.h"

namespace corvane {

struct ChunkPackLocation {
  std::string packKey;
  ChunkLocation location;
  bool operator==(const ChunkPackLocation&) const = default;
};

struct ChunkResolverOptions {
  // The pack cache's cap in bytes.
  std::uint64_t packCacheCapacity = PackCache::kDefaultCapacity;
};

class ChunkResolver {
 public:
  // A pack is fetched whole when at least this share of its chunks is wanted.
  static constexpr double kWholePackShare = 0.25;

  ChunkResolver(std::shared_ptr<BackupBackend> backend, std::string backupSetId, std::string userId,
                ChunkResolverOptions options = {});

  // "users/<userId>/sets/<backupSetId>/packs/".
  const std::string& packsPrefix() const { return packsPrefix_; }
  // The destination the catalog reads.
  BackupBackend& backend() const { return *backend_; }
  // The prefix followed by the pack id in decimal and ".pack", ".idx" or the
  // tag's marker suffix. The pack id is the run's start in epoch milliseconds.
  std::string packKeyFor(std::int64_t packId) const;
  std::string idxKeyFor(std::int64_t packId) const;
  std::string markerKeyFor(std::int64_t packId, const PackKeyTag& tag) const;

  // See the header comment. Each never raises.
  void loadCatalog();
  void loadCatalogForBackup(const PackKeyTag& runTag, const std::optional<PackKeyTag>& rotationOtherTag = std::nullopt);
  void loadCatalogForRestore(const PackKeyTag& preferredTag, const std::optional<PackKeyTag>& otherTag = std::nullopt);
  void loadCatalogOfPresentPacks();
  bool isLoaded() const { return loaded_; }
  // Reads every index again by fresh reads, as the load did, once per
  // catalog: a restore asks before it says that no index lists a chunk (a
  // byte damaged on the way changes a listed chunk id as easily as a body,
  // and the index still parses). True when it read them again; false when it
  // did before or nothing was loaded. Not while other threads use the catalog.
  bool readIndexesAgain();
  // When some sought chunk (noteSought) is in no index: walks each listed
  // pack that has no index (packsWithoutIndex), under each of `keys` in
  // turn (an empty one for plain bodies), and takes in the bodies the walk
  // places (pack_index_rebuild.h: each proven by its hash) as that pack's
  // index, then loads again. The index is kept in memory only, never
  // stored: a pack without its index may be a running backup's, whose index
  // is still to come (the chunk collection, which holds the set's store
  // alone, stores the ones it rebuilds). `hints` gives the lengths to look
  // for; which ids are wanted and the key are the catalog's to fill. True
  // when a pack was taken in. Not while other threads use the catalog.
  bool placePacksWithoutIndex(PackRebuildHints hints, const std::vector<Bytes>& keys);
  // The chunk ids (64 hex digits; others are passed over) the caller's
  // restore reads: a pack walked to check its index against it looks for
  // them too (damaged_copy.h), since a damaged index may no longer list
  // them. Call after loading, before other threads use the catalog.
  void noteSought(const std::vector<std::string_view>& chunkIds);
  bool sought(const Sha256Digest& id) const;
  // Why the load took in nothing at all: the reason the listing of the set's
  // packs failed; none when it listed them.
  const std::optional<std::string>& listingFailure() const { return listingFailure_; }
  // Drops what a load read (the chunk table, the pack lists, the pack
  // cache), keeping the names: a backup run that has decided every chunk
  // still names and marks its pack, without holding the catalog meanwhile.
  void releaseLoaded();

  // Stores the empty key marker of a pack the run has just stored with its
  // index: call after the index put succeeded, before the manifest. False
  // (logged) when the destination refused; the backup stays restorable, only
  // later runs do not deduplicate against this pack. Raises what the
  // backend's put raises.
  bool writeKeyMarker(std::int64_t packId, const PackKeyTag& tag);

  // Lookups; ids are 64 hex digits of either case (raw digests for runners).
  bool contains(std::string_view chunkId) const;
  bool contains(const Sha256Digest& chunkId) const;
  std::optional<ChunkPackLocation> locate(std::string_view chunkId) const;
  std::optional<ChunkPackLocation> locate(const Sha256Digest& chunkId) const;
  // Every pack the catalog knows for the chunk, preferred first.
  std::vector<ChunkPackLocation> locateAll(std::string_view chunkId) const;
  // Why a chunk could not be fetched, for error messages: " — pack <key>
  // is missing or shorter than its index says" naming every pack holding
  // it, or " — no readable index of this set lists it" followed by the
  // indexes that could not be read or parsed, if any.
  // A chunk whose only copy is recorded as damaged says so, and, when
  // `storedAgain` (damaged_chunks.h), that the next backup stores it again.
  std::string unavailableDetail(std::string_view chunkId, bool storedAgain = true) const;
  // The copies of the chunk a restore recorded as damaged (damaged_chunks.h),
  // which the catalog otherwise leaves out: for a restore that finds no
  // other copy. Each is read again; one that now opens whole was condemned
  // by a fault on the way, and its record goes (removeDamagedRecord).
  std::vector<ChunkPackLocation> recordedDamagedCopies(std::string_view chunkId) const;
  std::vector<ChunkPackLocation> recordedDamagedCopies(const Sha256Digest& chunkId) const;
  std::size_t distinctChunkCount() const { return table_.size(); }
  // Indexes the load read but could not parse (damaged, not merely
  // unreadable at the moment), in the order met; for the backup catalog also
  // the misfit ones.
  const std::vector<std::string>& damagedIndexes() const { return damagedIndexes_; }
  // Every index the load could not take in, "<key>: <why>": unreadable,
  // damaged, or (the backup catalog) misfit.
  const std::vector<std::string>& skippedIndexes() const { return skippedIndexes_; }
  // The listed packs whose index is not listed (lost, or a run's pack whose
  // index is still to come), in listing order: the catalog knows nothing of
  // their chunks.
  const std::vector<std::string>& packsWithoutIndex() const { return packsWithoutIndex_; }
  // Of the backup catalog: indexes in step with their packs whose records
  // end beyond the pack's length. The pack may have been cut short, or the
  // index's lengths changed; only the pack's bytes tell (index_pack_check.h).
  const std::vector<std::string>& indexesPastPackEnd() const { return pastPackEnd_; }
  // Whether the index of the pack was read but its records do not follow
  // one another: a failure to use a copy through it proves nothing about
  // the pack.
  bool indexMisfits(const std::string& packKey) const { return misfitPacks_.count(packKey) != 0; }
  // Number of chunk ids the index of a pack taken in holds; 0 for other packs.
  std::size_t packChunkCount(const std::string& packKey) const;
  // Whether the pack carries the key marker of the tag the catalog was
  // loaded for: its bodies were stored under exactly the key of that tag, so
  // one that does not open under that key is damaged, not foreign. False
  // after loadCatalog(), which names no tag.
  bool isMarkedWithLoadTag(const std::string& packKey) const { return markedPacks_.count(packKey) != 0; }
  // Whether the pack carries the marker of the other tag a restore catalog
  // was loaded with (the other key of an open rotation): its bodies were
  // stored under that key, unless a rotation stopped between storing the
  // pack and moving its marker.
  bool isMarkedWithOtherTag(const std::string& packKey) const { return otherMarkedPacks_.count(packKey) != 0; }
  // Marked with either: a body of it that opens under neither of the two
  // keys is damaged, not foreign.
  bool isMarkedWithKnownTag(const std::string& packKey) const {
    return isMarkedWithLoadTag(packKey) || isMarkedWithOtherTag(packKey);
  }

  // The chunk by a ranged read of its pack (the next pack holding it when
  // that one is absent); absent when the catalog lacks it or every pack or
  // range is missing.
  std::optional<ChunkBytes> fetchChunkRanged(std::string_view chunkId);
  // The same from the packs holding the chunk other than `exceptPack`.
  std::optional<ChunkBytes> fetchChunkRangedElsewhere(std::string_view chunkId, const std::string& exceptPack);

  // The packs to download whole for a restore that wants these chunk ids
  // (each counted once; ids with upper-case digits count as not found), in
  // the order they were first hit.
  std::vector<std::string> planRestore(const std::vector<std::string>& wanted) const;
  // The same over views (no copy of the ids).
  std::vector<std::string> planRestore(std::span<const std::string_view> wanted) const;

  // The chunk, from a cached whole pack when its pack is in `wholePacks`
  // (downloading and caching it on a miss), else by range. Absent when the
  // catalog lacks it, the pack is missing, or the pack ends before the chunk.
  std::optional<ChunkBytes> fetchChunkBuffered(std::string_view chunkId,
                                               const std::unordered_set<std::string>& wholePacks);

  // Empties the pack cache; the catalog stays.
  void clearPackCache() { cache_.clear(); }
  const PackCache& packCache() const { return cache_; }

 private:
  enum class Scope { everyPack, onlyTagged, taggedFirst, presentOnly };

  void load(Scope scope, const PackKeyTag* tag, const PackKeyTag* otherTag = nullptr);
  // `again`: this is the second read of an index the first found damaged.
  void readIndex(const std::string& idxKey, Scope scope, bool again = false);
  std::optional<ChunkPackLocation> locationOf(const ChunkRecord* record) const;
  std::optional<ChunkBytes> fetchRange(const ChunkPackLocation& location);

  std::shared_ptr<BackupBackend> backend_;
  std::string backupSetId_;
  std::string userId_;
  std::string packsPrefix_;
  bool loaded_ = false;
  // How the catalog was loaded, for readIndexesAgain().
  Scope scope_ = Scope::everyPack;
  std::optional<PackKeyTag> tag_;
  std::optional<PackKeyTag> otherTag_;
  bool readAgain_ = false;
  std::vector<Sha256Digest> sought_;  // sorted
  std::optional<std::string> listingFailure_;
  ChunkTable table_;
  std::vector<std::string> packKeys_;          // pack number -> pack key
  std::vector<std::uint32_t> packChunkCounts_;  // pack number -> index entries
  std::unordered_map<std::string, std::uint32_t> packNumbers_;  // pack key -> pack number
  std::vector<std::string> skippedIndexes_;  // "<key>: <why>" of indexes not read
  std::vector<std::string> damagedIndexes_;  // keys of those that did not parse
  std::vector<std::string> pastPackEnd_;     // keys of in-step indexes reaching past their pack
  std::vector<std::string> packsWithoutIndex_;
  // Indexes placed from the bytes of packs without one, by index key; kept
  // across loads.
  std::unordered_map<std::string, Bytes> placedIndexes_;
  // Chunks recorded damaged, by the stem of the pack holding the bad copy.
  std::unordered_map<std::string, std::vector<Sha256Digest>> damaged_;
  // Where each recorded copy lies, by chunk id (few: only recorded ones).
  std::map<Sha256Digest, std::vector<ChunkPackLocation>> damagedCopies_;
  // Keys of the packs whose index is misfit (taken in by readers only).
  std::unordered_set<std::string> misfitPacks_;
  // Keys of the packs marked with the load's tag.
  std::unordered_set<std::string> markedPacks_;
  // Keys of the packs marked with the other tag of a restore's load.
  std::unordered_set<std::string> otherMarkedPacks_;
  PackCache cache_;
};

}  // namespace corvane
