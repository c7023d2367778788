/*
 * Builds an in-memory table from chunk id to pack location out of the indexes stored under one
 * set's prefix, then answers lookups and fetches chunk bytes through it. A load lists the prefix,
 * ranks the indexes by marker and pack presence, reads them in that order and seals the table. A
 * failed listing or a skipped index is logged and remembered as text, and unavailableDetail uses
 * the skipped ones to explain a chunk that cannot be had. A second load has to go through
 * releaseLoaded, which drops what the first one filled but keeps the sought ids and the placed
 * indexes.
 */
#include "services/catalog/chunk_resolver.h"

#include <algorithm>
#include <exception>

#include "pack/pack_format.h"
#include "services/catalog/damaged_chunks.h"
#include "services/catalog/index_pack_check.h"
#include "services/catalog/idx_records.h"
#include "services/catalog/catalog_log.h"
#include "services/storage/listing_pages.h"

namespace corvane {

namespace {

constexpr std::string_view kIdxSuffix = ".idx";
constexpr std::string_view kPackSuffix = ".pack";

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The key without ".idx": what the pack, index and marker keys share.
std::string stemOf(const std::string& idxKey) { return idxKey.substr(0, idxKey.size() - kIdxSuffix.size()); }

}  // namespace

// The prefix is built from the members because the parameters have been moved from by then, so
// userId_ and backupSetId_ must be declared before packsPrefix_. For user u and set s it is
// users/u/sets/s/packs/, and pack 7 is stored below it as 7.pack.
ChunkResolver::ChunkResolver(std::shared_ptr<BackupBackend> backend, std::string backupSetId, std::string userId,
                             ChunkResolverOptions options)
    : backend_(std::move(backend)),
      backupSetId_(std::move(backupSetId)),
      userId_(std::move(userId)),
      packsPrefix_("users/" + userId_ + "/sets/" + backupSetId_ + "/packs/"),
      cache_(options.packCacheCapacity) {}

std::string ChunkResolver::packKeyFor(std::int64_t packId) const {
  return packsPrefix_ + std::to_string(packId) + std::string(kPackSuffix);
}

std::string ChunkResolver::idxKeyFor(std::int64_t packId) const {
  return packsPrefix_ + std::to_string(packId) + std::string(kIdxSuffix);
}

std::string ChunkResolver::markerKeyFor(std::int64_t packId, const PackKeyTag& tag) const {
  return packsPrefix_ + std::to_string(packId) + tag.markerSuffix();
}

// With no tag every index counts as unmarked: those whose pack is present are read first, the
// others after them.
void ChunkResolver::loadCatalog() { load(Scope::everyPack, nullptr); }

void ChunkResolver::loadCatalogForBackup(const PackKeyTag& runTag, const std::optional<PackKeyTag>& rotationOtherTag) {
  // An other tag equal to the run's own is dropped, so a pack is not entered as marked for both.
  load(Scope::onlyTagged, &runTag, rotationOtherTag && *rotationOtherTag != runTag ? &*rotationOtherTag : nullptr);
}

void ChunkResolver::loadCatalogForRestore(const PackKeyTag& preferredTag, const std::optional<PackKeyTag>& otherTag) {
  // Here the tags exclude nothing: the preferred one changes the reading order, and the other one
  // only fills otherMarkedPacks_.
  load(Scope::taggedFirst, &preferredTag, otherTag && *otherTag != preferredTag ? &*otherTag : nullptr);
}

void ChunkResolver::loadCatalogOfPresentPacks() { load(Scope::presentOnly, nullptr); }

// Replaces the earlier list, drops ids that do not parse, and sorts the rest because sought() uses
// a binary search. It has to run before placePacksWithoutIndex, which does nothing when the list
// is empty.
void ChunkResolver::noteSought(const std::vector<std::string_view>& chunkIds) {
  sought_.clear();
  for (const std::string_view id : chunkIds) {
    if (std::optional<Sha256Digest> digest = parseChunkId(id)) sought_.push_back(*digest);
  }
  std::sort(sought_.begin(), sought_.end());
}

bool ChunkResolver::sought(const Sha256Digest& id) const {
  return std::binary_search(sought_.begin(), sought_.end(), id);
}

void ChunkResolver::load(Scope scope, const PackKeyTag* tag, const PackKeyTag* otherTag) {
  // Set first: a resolver reads the store at most once, also when that fails.
  if (loaded_) return;
  loaded_ = true;
  scope_ = scope;
  // Scope and tags are kept as copies because readIndexesAgain and placePacksWithoutIndex repeat
  // the load with them after this call has returned.
  if (tag) tag_ = *tag;
  if (otherTag) otherTag_ = *otherTag;

  KeyListing listing = backend_->listGuarded(packsPrefix_);
  // Only the set's own packs are taken in: a key outside its folder means
  // the answer is another listing's, and another set's chunks must never
  // pass for this set's (a backup would name them, a restore read them).
  if (listing.complete) {
    if (std::optional<std::string> foreign = keyOutsidePrefixText(listing.keys, packsPrefix_, backend_->name())) {
      listing.complete = false;
      listing.detail = std::move(*foreign);
    }
  }
  if (!listing.complete) {
    logCatalog("ChunkResolver: listing of " + packsPrefix_ + " failed, catalog left empty: " + listing.detail);
    // The text is never left empty. The table is empty and loaded_ stays true, so only
    // listingFailure_ tells a failed listing from a set without packs.
    listingFailure_ = listing.detail.empty() ? std::string("the listing of its packs failed") : listing.detail;
    return;
  }

  const std::unordered_set<std::string> listed(listing.keys.begin(), listing.keys.end());
  // Copies a restore found damaged (damaged_chunks.h) are left out: a backup
  // then stores their content again, and restores read the sound copy.
  for (const std::string& key : listing.keys) {
    // Gathered before any index is read, since readIndex looks here for the ids to leave out.
    if (auto damaged = parseDamagedChunkKey(key)) damaged_[damaged->first].push_back(damaged->second);
  }
  // Read in order of preference: marked for the tag and present, present,
  // marked but gone, the rest. A chunk resolves to the first pack read that
  // holds it.
  std::vector<std::string> ranked[4];
  for (const std::string& listedKey : listing.keys) {
    std::string key = listedKey;
    if (endsWith(key, kPackSuffix)) {
      const std::string idxKey = key.substr(0, key.size() - kPackSuffix.size()) + std::string(kIdxSuffix);
      // When both 7.pack and 7.idx are listed, the pack key is passed over here and the pack is
      // handled once, under its index key.
      if (listed.count(idxKey) != 0) continue;
      packsWithoutIndex_.push_back(key);
      // A pack without its index is known by the index its bytes gave.
      if (placedIndexes_.count(idxKey) == 0) continue;
      key = idxKey;
    }
    // Markers and damage records drop out here; they were needed only in the listing.
    if (!endsWith(key, kIdxSuffix)) continue;
    const std::string stem = stemOf(key);
    const bool marked = tag && listed.count(stem + tag->markerSuffix()) != 0;
    const bool present = listed.count(stem + std::string(kPackSuffix)) != 0;
    if (marked) markedPacks_.insert(stem + std::string(kPackSuffix));
    const bool otherMarked = otherTag && listed.count(stem + otherTag->markerSuffix()) != 0;
    if (otherMarked) otherMarkedPacks_.insert(stem + std::string(kPackSuffix));
    // The two narrow scopes drop what does not qualify, while the other two only rank it. For a
    // backup, packs marked for the run's tag come before those marked for the other tag.
    if (scope == Scope::onlyTagged) {
      // An index left behind by a collection that deleted its pack must not
      // lend its chunks to a new manifest.
      if (marked && present) ranked[0].push_back(key);
      else if (otherMarked && present) ranked[1].push_back(key);
    } else if (scope == Scope::presentOnly) {
      if (present) ranked[0].push_back(key);
    } else if (scope == Scope::taggedFirst && marked) {
      // For example, with 3 and 5 marked, the pack of 5 gone and 4 unmarked but present, the order
      // is 3, 4, 5.
      ranked[present ? 0 : 2].push_back(key);
    } else {
      ranked[present ? 1 : 3].push_back(key);
    }
  }
  // Each index that is accepted takes the next pack number, so this order also fixes the numbers.
  for (const auto& keys : ranked) {
    for (const std::string& key : keys) readIndex(key, scope);
  }
  // Readers keep every pack of a chunk, to fall back on when one is gone.
  packChunkCounts_ = table_.seal(packKeys_.size(), scope != Scope::onlyTagged && scope != Scope::presentOnly);
}

// Allows one more reading in the life of the resolver: readAgain_ is not reset by releaseLoaded.
// Returns false when nothing was loaded or the second reading has been used.
bool ChunkResolver::readIndexesAgain() {
  if (!loaded_ || readAgain_) return false;
  readAgain_ = true;
  const Scope scope = scope_;
  // Local copies, so that load is not handed pointers into tag_ and otherTag_, which it assigns.
  const std::optional<PackKeyTag> tag = tag_;
  const std::optional<PackKeyTag> otherTag = otherTag_;
  // Without this loaded_ would still be true and load would return at once. The listing failure is
  // not part of what it drops, so it is reset separately.
  releaseLoaded();
  listingFailure_.reset();
  logCatalog("ChunkResolver: reading the indexes of " + packsPrefix_ + " again");
  load(scope, tag ? &*tag : nullptr, otherTag ? &*otherTag : nullptr);
  return true;
}

// Makes indexes for packs that lack one by walking their bytes, trying the given keys in turn,
// then loads the catalog again so that the new indexes are ranked with the stored ones. Returns
// true only when at least one pack was placed and the reload was done.
bool ChunkResolver::placePacksWithoutIndex(PackRebuildHints hints, const std::vector<Bytes>& keys) {
  if (!loaded_ || packsWithoutIndex_.empty()) return false;
  // Packs are walked only while some sought id is missing from the table; with an empty list
  // any_of is false and the call ends here.
  const bool lacking =
      std::any_of(sought_.begin(), sought_.end(), [this](const Sha256Digest& id) { return !contains(id); });
  if (!lacking) return false;
  hints.referenced = [this](const Sha256Digest& id) { return sought(id); };
  bool placed = false;
  for (const std::string& packKey : packsWithoutIndex_) {
    const std::string idxKey = packKey.substr(0, packKey.size() - kPackSuffix.size()) + std::string(kIdxSuffix);
    // Placed by an earlier call, whose index is already part of the table.
    if (placedIndexes_.count(idxKey) != 0) continue;
    for (const Bytes& key : keys) {
      hints.dataKey = key;
      try {
        RebuiltPackIndex rebuilt = walkPackForIndex(*backend_, packKey, hints);
        if (rebuilt.chunks == 0) continue;  // sealed under another key, or nothing sought
        logCatalog("ChunkResolver: pack " + packKey + " has no index; " + std::to_string(rebuilt.chunks) +
                   " of its chunks placed from its own bytes" +
                   (rebuilt.complete() ? "" : " (the rest of it could not be placed)"));
        // Kept outside the state that releaseLoaded drops, because the load below finds the pack
        // through this entry.
        placedIndexes_.emplace(idxKey, std::move(rebuilt.idx));
        placed = true;
      } catch (const std::exception& e) {
        logCatalog("ChunkResolver: pack " + packKey + " has no index and could not be walked: " + e.what());
      }
      // Reached after a placed index and after a walk that threw; only a walk that placed no chunk
      // moves on to the next key.
      break;
    }
  }
  // hints is this call's own copy and still holds the last key tried, so it is wiped ahead of both
  // returns below.
  secureZero(hints.dataKey);
  if (!placed) return false;
  const Scope scope = scope_;
  const std::optional<PackKeyTag> tag = tag_;
  const std::optional<PackKeyTag> otherTag = otherTag_;
  releaseLoaded();
  listingFailure_.reset();
  load(scope, tag ? &*tag : nullptr, otherTag ? &*otherTag : nullptr);
  return true;
}

// Adds the records of one index to the table under the next pack number. The number counts only
// once packKeys_ gets its entry at the end, so each early return must leave the table at its
// former size, and the next index then takes the same number. The flag again marks the second
// attempt, which keeps the recursion one level deep.
void ChunkResolver::readIndex(const std::string& idxKey, Scope scope, bool again) {
  std::optional<Bytes> bytes;
  try {
    auto placed = placedIndexes_.find(idxKey);
    // A placed index wins over the store, where the listing showed no index for that pack.
    bytes = placed != placedIndexes_.end() ? std::optional<Bytes>(placed->second) : backend_->get(idxKey);
  } catch (const std::exception& e) {
    logCatalog("ChunkResolver: unreadable index " + idxKey + " skipped: " + e.what());
    // A read that throws is skipped at once; only an absent, unparsable or misfitting index gets a
    // second try.
    skippedIndexes_.push_back(idxKey + ": " + e.what());
    return;
  }
  if (!bytes && !again) {
    // The listing names it: one "absent" is no proof that it is gone.
    logCatalog("ChunkResolver: index " + idxKey + " is listed but read as absent; reading it again");
    readIndex(idxKey, scope, true);
    return;
  }
  if (!bytes) {
    logCatalog("ChunkResolver: index " + idxKey + " is listed but read twice as absent; skipped as unreadable");
    skippedIndexes_.push_back(idxKey + ": listed, but read as absent");
    return;
  }
  const auto number = static_cast<std::uint32_t>(packKeys_.size());
  // The size to cut back to if this index is rejected after some of its records were added.
  const std::size_t before = table_.size();
  const std::string packKey = stemOf(idxKey) + std::string(kPackSuffix);
  auto damagedIt = damaged_.find(stemOf(idxKey));
  const std::vector<Sha256Digest>* damaged = damagedIt == damaged_.end() ? nullptr : &damagedIt->second;
  std::vector<std::pair<Sha256Digest, ChunkLocation>> recorded;
  // A backup leaves out what a pack cut short no longer holds; readers find
  // out when they read it (and record it, damaged_copy.h).
  const std::optional<std::int64_t> packBodyBytes =
      scope == Scope::onlyTagged || scope == Scope::presentOnly ? backend_->objectSize(packKey) : std::nullopt;
  // The sizes are unsigned, so without the check an index shorter than its header would wrap
  // around to a huge record count.
  if (bytes->size() > kIdxHeaderSize) table_.reserveMore((bytes->size() - kIdxHeaderSize) / kIdxRecordSize);
  std::int64_t nextOffset = 0;
  bool misfit = false;
  std::int64_t beyondEnd = 0;
  try {
    visitIdxRecords(*bytes, [&](const Sha256Digest& id, std::uint32_t record, const ChunkLocation& location) {
      // Records must follow one another without gaps: after offset 0 with length 100 the next must
      // start at 100, and one at 120 is a misfit. nextOffset moves on before the two filters
      // below, so a chunk left out by them does not look like a gap.
      if (location.offset != nextOffset) misfit = true;
      nextOffset = location.offset + location.length;
      if (damaged && std::find(damaged->begin(), damaged->end(), id) != damaged->end()) {
        recorded.emplace_back(id, location);
        return;
      }
      // Offsets count from the end of the pack header, while the size is that of the whole object.
      // A chunk at offset 100 with length 50 needs the header plus 150 bytes, and is left out if
      // the pack is even one byte shorter. With no known size nothing is left out.
      if (packBodyBytes && static_cast<std::int64_t>(kPackHeaderSize) + nextOffset > *packBodyBytes) {
        ++beyondEnd;
        return;
      }
      table_.add(id, number, record, location);
    });
  } catch (const std::exception& e) {
    // Records read before the error are already in the table and have to go, or they would name a
    // pack number that the next index takes.
    table_.truncate(before);
    if (!again) {
      logCatalog("ChunkResolver: index " + idxKey + " does not parse (" + e.what() + "); reading it again");
      readIndex(idxKey, scope, true);
      return;
    }
    logCatalog("ChunkResolver: malformed index " + idxKey + " skipped: " + e.what());
    skippedIndexes_.push_back(idxKey + ": " + e.what());
    // Only an index that was read but proved bad is listed here; one that could not be read is in
    // skippedIndexes_ alone.
    damagedIndexes_.push_back(idxKey);
    return;
  }
  if (misfit && !again) {
    table_.truncate(before);
    logCatalog("ChunkResolver: the records of index " + idxKey + " do not follow one another; reading it again");
    readIndex(idxKey, scope, true);
    return;
  }
  // Entered after the last possible retry, so a second reading does not record the same copy
  // twice.
  for (const auto& [id, location] : recorded) damagedCopies_[id].push_back({packKey, location});
  if (misfit) {
    logCatalog("ChunkResolver: index " + idxKey + " does not match its pack: its records do not follow one another");
    // The two scopes that also check pack sizes drop a misfitting index altogether. The others
    // keep its records and note the pack in misfitPacks_.
    if (scope == Scope::onlyTagged || scope == Scope::presentOnly) {
      table_.truncate(before);
      skippedIndexes_.push_back(idxKey + ": its records do not follow one another");
      damagedIndexes_.push_back(idxKey);
      return;
    }
    misfitPacks_.insert(packKey);
  } else if (beyondEnd > 0) {
    pastPackEnd_.push_back(idxKey);
    logCatalog("ChunkResolver: pack " + packKey + " is shorter than its index says; " + std::to_string(beyondEnd) +
               " chunk(s) past its end are stored again");
  }
  // From here on the number used in the table has its key. packKeys_ must grow by exactly one per
  // accepted index, since records find their pack by position.
  packKeys_.push_back(packKey);
  packNumbers_.emplace(packKey, number);
}

// Swapping with an empty container gives the memory back, which clear() does not for a vector.
// Scope, tags, sought ids, placed indexes and the listing failure are left for the caller to reuse
// or reset.
void ChunkResolver::releaseLoaded() {
  table_ = ChunkTable();
  std::vector<std::string>().swap(packKeys_);
  std::vector<std::uint32_t>().swap(packChunkCounts_);
  std::unordered_map<std::string, std::uint32_t>().swap(packNumbers_);
  std::vector<std::string>().swap(skippedIndexes_);
  std::vector<std::string>().swap(damagedIndexes_);
  std::vector<std::string>().swap(pastPackEnd_);
  std::vector<std::string>().swap(packsWithoutIndex_);
  damaged_.clear();
  damagedCopies_.clear();
  std::unordered_set<std::string>().swap(misfitPacks_);
  std::unordered_set<std::string>().swap(markedPacks_);
  std::unordered_set<std::string>().swap(otherMarkedPacks_);
  cache_.clear();
  loaded_ = false;
}

bool ChunkResolver::writeKeyMarker(std::int64_t packId, const PackKeyTag& tag) {
  const std::string key = markerKeyFor(packId, tag);
  // The marker has no content: load only checks whether its key is in the listing.
  if (backend_->put(key, ByteSpan{})) return true;
  logCatalog("ChunkResolver: key marker " + key + " not stored; later runs will not deduplicate against this pack");
  return false;
}

bool ChunkResolver::contains(std::string_view chunkId) const {
  auto digest = parseChunkId(chunkId);
  // An id that does not parse counts as not held and is no error.
  return digest && table_.find(*digest) != nullptr;
}

bool ChunkResolver::contains(const Sha256Digest& chunkId) const { return table_.find(chunkId) != nullptr; }

// Copies the key and range out of the table, so the result stays usable after releaseLoaded; a
// null record gives no location.
std::optional<ChunkPackLocation> ChunkResolver::locationOf(const ChunkRecord* record) const {
  if (!record) return std::nullopt;
  return ChunkPackLocation{packKeys_[record->pack], ChunkLocation{record->offset, record->length}};
}

std::optional<ChunkPackLocation> ChunkResolver::locate(std::string_view chunkId) const {
  auto digest = parseChunkId(chunkId);
  if (!digest) return std::nullopt;
  return locationOf(table_.find(*digest));
}

std::optional<ChunkPackLocation> ChunkResolver::locate(const Sha256Digest& chunkId) const {
  return locationOf(table_.find(chunkId));
}

std::vector<ChunkPackLocation> ChunkResolver::locateAll(std::string_view chunkId) const {
  std::vector<ChunkPackLocation> all;
  auto digest = parseChunkId(chunkId);
  if (!digest) return all;
  // The order of the records is kept, and fetchChunkRangedElsewhere tries the packs in that order.
  for (const ChunkRecord* record : table_.findAll(*digest)) all.push_back(*locationOf(record));
  return all;
}

std::vector<ChunkPackLocation> ChunkResolver::recordedDamagedCopies(std::string_view chunkId) const {
  auto digest = parseChunkId(chunkId);
  return digest ? recordedDamagedCopies(*digest) : std::vector<ChunkPackLocation>{};
}

std::vector<ChunkPackLocation> ChunkResolver::recordedDamagedCopies(const Sha256Digest& chunkId) const {
  auto it = damagedCopies_.find(chunkId);
  return it == damagedCopies_.end() ? std::vector<ChunkPackLocation>{} : it->second;
}

// Gives the reason as a tail for a longer message, hence the leading dash. It checks three causes
// in turn: packs that should hold the chunk, a copy recorded as damaged, and no index naming it.
std::string ChunkResolver::unavailableDetail(std::string_view chunkId, bool storedAgain) const {
  const std::vector<ChunkPackLocation> all = locateAll(chunkId);
  if (!all.empty()) {
    std::string packs;
    for (const ChunkPackLocation& location : all) packs += (packs.empty() ? "" : ", ") + location.packKey;
    return std::string(all.size() == 1 ? " — pack " : " — packs ") + packs +
           (all.size() == 1 ? " is" : " are") + " missing or shorter than the index says";
  }
  if (auto digest = parseChunkId(chunkId)) {
    // Reached only when the table has no location for the chunk.
    for (const auto& [stem, ids] : damaged_) {
      if (std::find(ids.begin(), ids.end(), *digest) == ids.end()) continue;
      return " — its only stored copy is recorded as damaged (pack " + stem + std::string(kPackSuffix) + ")" +
             (storedAgain ? "; the set's next backup stores it again while the source still holds it" : "");
    }
  }
  std::string detail = " — no readable index of this set lists it";
  if (!skippedIndexes_.empty()) {
    detail += " (unreadable or damaged index";
    // Names at most three indexes: five skipped ones give three texts and "and 2 more".
    for (std::size_t i = 0; i < skippedIndexes_.size() && i < 3; ++i) detail += (i ? "; " : ": ") + skippedIndexes_[i];
    if (skippedIndexes_.size() > 3) detail += "; and " + std::to_string(skippedIndexes_.size() - 3) + " more";
    detail += ")";
  }
  return detail;
}

std::size_t ChunkResolver::packChunkCount(const std::string& packKey) const {
  auto it = packNumbers_.find(packKey);
  // An unknown pack gives 0, as does one whose index was rejected, since neither has a number.
  return it == packNumbers_.end() ? 0 : packChunkCounts_[it->second];
}

std::optional<ChunkBytes> ChunkResolver::fetchRange(const ChunkPackLocation& location) {
  // Turns the location, which is relative to the pack body, into a range of the whole object.
  const AbsoluteByteRange range = PackBodyReader::absoluteRangeFor(location.location);
  auto bytes = backend_->getRange(location.packKey, range.start, range.length);
  if (!bytes) return std::nullopt;
  return ChunkBytes(std::move(*bytes));
}

std::optional<ChunkBytes> ChunkResolver::fetchChunkRanged(std::string_view chunkId) {
  // Pack keys end in ".pack" and are never empty, so the empty text excludes no pack.
  return fetchChunkRangedElsewhere(chunkId, "");
}

// Tries the packs that hold the chunk one after another and returns the first range that can be
// read. Callers that have just failed on one pack name it in exceptPack to avoid asking it again.
std::optional<ChunkBytes> ChunkResolver::fetchChunkRangedElsewhere(std::string_view chunkId,
                                                                   const std::string& exceptPack) {
  for (const ChunkPackLocation& location : locateAll(chunkId)) {
    if (location.packKey == exceptPack) continue;
    if (auto bytes = fetchRange(location)) return bytes;
    logCatalog("ChunkResolver: chunk " + std::string(chunkId) + " not found in " + location.packKey +
               ", trying the next pack that holds it");
  }
  return std::nullopt;
}

std::vector<std::string> ChunkResolver::planRestore(const std::vector<std::string>& wanted) const {
  // The views point into wanted, which outlives the call below.
  const std::vector<std::string_view> views(wanted.begin(), wanted.end());
  return planRestore(std::span<const std::string_view>(views));
}

// Chooses the packs worth fetching whole, by the share of their chunks that is wanted. For ids a,
// b, a in a pack of 4 chunks there are 2 hits and a share of 0.5, so the pack is chosen if
// kWholePackShare is at most 0.5. Hits count for the pack that find returns, the same one
// fetchChunkBuffered starts with.
std::vector<std::string> ChunkResolver::planRestore(std::span<const std::string_view> wanted) const {
  std::vector<std::uint32_t> order;                     // pack numbers, first hit first
  std::unordered_map<std::uint32_t, std::size_t> hits;  // pack number -> wanted chunks
  std::unordered_set<std::string_view> seen;
  for (const std::string_view id : wanted) {
    if (!seen.insert(id).second) continue;
    auto digest = parseChunkId(id, true);
    const ChunkRecord* record = digest ? table_.find(*digest) : nullptr;
    if (!record) continue;
    // The lookup creates the counter at 0, so a pack enters the order on its first hit only.
    if (hits[record->pack]++ == 0) order.push_back(record->pack);
  }
  std::vector<std::string> whole;
  for (std::uint32_t pack : order) {
    const std::uint32_t total = packChunkCounts_[pack];
    // Keeps the division below from dividing by zero.
    if (total == 0) continue;
    if (static_cast<double>(hits[pack]) / static_cast<double>(total) >= kWholePackShare) {
      whole.push_back(packKeys_[pack]);
    }
  }
  return whole;
}

// Serves a chunk from a whole pack held in the cache when its pack is in wholePacks, and by a
// ranged read otherwise. wholePacks is meant to hold keys as planRestore returns them.
std::optional<ChunkBytes> ChunkResolver::fetchChunkBuffered(std::string_view chunkId,
                                                            const std::unordered_set<std::string>& wholePacks) {
  auto location = locate(chunkId);
  if (!location) return std::nullopt;
  if (wholePacks.count(location->packKey) == 0) return fetchChunkRanged(chunkId);

  std::shared_ptr<const Bytes> pack = cache_.find(location->packKey);
  if (!pack) {
    auto bytes = backend_->get(location->packKey);
    // The pack is gone, so the other packs holding the chunk are tried by range and this one is
    // left out.
    if (!bytes) return fetchChunkRangedElsewhere(chunkId, location->packKey);
    pack = cache_.admit(location->packKey, std::move(*bytes));
  }
  const AbsoluteByteRange range = PackBodyReader::absoluteRangeFor(location->location);
  // The range is known to fit in 64 bits; a pack shorter than its end means
  // the chunk is not there, as for a failed ranged read.
  if (static_cast<std::uint64_t>(range.start) + static_cast<std::uint64_t>(range.length) > pack->size()) {
    // A pack cut short stays in the cache, where its earlier chunks can still be served; only this
    // chunk is sought elsewhere.
    return fetchChunkRangedElsewhere(chunkId, location->packKey);
  }
  return ChunkBytes(std::move(pack), static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.length));
}

}  // namespace corvane
