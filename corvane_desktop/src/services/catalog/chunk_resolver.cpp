#include "services/catalog/chunk_resolver.h"

#include <exception>

#include "services/catalog/idx_records.h"
#include "services/catalog/catalog_log.h"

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

void ChunkResolver::loadCatalog() { load(Scope::everyPack, nullptr); }

void ChunkResolver::loadCatalogForBackup(const PackKeyTag& runTag) { load(Scope::onlyTagged, &runTag); }

void ChunkResolver::loadCatalogForRestore(const PackKeyTag& preferredTag) { load(Scope::taggedFirst, &preferredTag); }

void ChunkResolver::load(Scope scope, const PackKeyTag* tag) {
  // Set first: a resolver reads the store at most once, also when that fails.
  if (loaded_) return;
  loaded_ = true;

  KeyListing listing = backend_->listGuarded(packsPrefix_);
  if (!listing.complete) {
    logCatalog("ChunkResolver: listing of " + packsPrefix_ + " failed, catalog left empty: " + listing.detail);
    return;
  }

  const std::unordered_set<std::string> listed(listing.keys.begin(), listing.keys.end());
  std::vector<std::string> tagged;
  std::vector<std::string> others;
  for (const std::string& key : listing.keys) {
    if (!endsWith(key, kIdxSuffix)) continue;
    const std::string stem = stemOf(key);
    const bool marked = tag && listed.count(stem + tag->markerSuffix()) != 0;
    if (scope == Scope::onlyTagged) {
      // An index left behind by a collection that deleted its pack must not
      // lend its chunks to a new manifest.
      if (marked && listed.count(stem + std::string(kPackSuffix)) != 0) tagged.push_back(key);
    } else if (scope == Scope::taggedFirst && marked) {
      tagged.push_back(key);
    } else {
      others.push_back(key);
    }
  }
  for (const std::string& key : tagged) readIndex(key);
  if (scope != Scope::onlyTagged) {
    for (const std::string& key : others) readIndex(key);
  }
  packChunkCounts_ = table_.seal(packKeys_.size());
}

void ChunkResolver::readIndex(const std::string& idxKey) {
  std::optional<Bytes> bytes;
  try {
    bytes = backend_->get(idxKey);
  } catch (const std::exception& e) {
    logCatalog("ChunkResolver: unreadable index " + idxKey + " skipped: " + e.what());
    return;
  }
  if (!bytes) {
    logCatalog("ChunkResolver: index " + idxKey + " vanished after listing, skipped");
    return;
  }
  const auto number = static_cast<std::uint32_t>(packKeys_.size());
  const std::size_t before = table_.size();
  try {
    visitIdxRecords(*bytes, [&](const Sha256Digest& id, std::uint32_t record, const ChunkLocation& location) {
      table_.add(id, number, record, location);
    });
  } catch (const std::exception& e) {
    table_.truncate(before);
    logCatalog("ChunkResolver: malformed index " + idxKey + " skipped: " + e.what());
    return;
  }
  const std::string packKey = stemOf(idxKey) + std::string(kPackSuffix);
  packKeys_.push_back(packKey);
  packNumbers_.emplace(packKey, number);
}

bool ChunkResolver::writeKeyMarker(std::int64_t packId, const PackKeyTag& tag) {
  const std::string key = markerKeyFor(packId, tag);
  if (backend_->put(key, ByteSpan{})) return true;
  logCatalog("ChunkResolver: key marker " + key + " not stored; later runs will not deduplicate against this pack");
  return false;
}

bool ChunkResolver::contains(std::string_view chunkId) const {
  auto digest = parseChunkId(chunkId);
  return digest && table_.find(*digest) != nullptr;
}

bool ChunkResolver::contains(const Sha256Digest& chunkId) const { return table_.find(chunkId) != nullptr; }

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

std::size_t ChunkResolver::packChunkCount(const std::string& packKey) const {
  auto it = packNumbers_.find(packKey);
  return it == packNumbers_.end() ? 0 : packChunkCounts_[it->second];
}

std::optional<ChunkBytes> ChunkResolver::fetchChunkRanged(std::string_view chunkId) {
  auto location = locate(chunkId);
  if (!location) return std::nullopt;
  const AbsoluteByteRange range = PackBodyReader::absoluteRangeFor(location->location);
  auto bytes = backend_->getRange(location->packKey, range.start, range.length);
  if (!bytes) return std::nullopt;
  return ChunkBytes(std::move(*bytes));
}

std::vector<std::string> ChunkResolver::planRestore(const std::vector<std::string>& wanted) const {
  std::vector<std::uint32_t> order;                     // pack numbers, first hit first
  std::unordered_map<std::uint32_t, std::size_t> hits;  // pack number -> wanted chunks
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : wanted) {
    if (!seen.insert(id).second) continue;
    auto digest = parseChunkId(id, true);
    const ChunkRecord* record = digest ? table_.find(*digest) : nullptr;
    if (!record) continue;
    if (hits[record->pack]++ == 0) order.push_back(record->pack);
  }
  std::vector<std::string> whole;
  for (std::uint32_t pack : order) {
    const std::uint32_t total = packChunkCounts_[pack];
    if (total == 0) continue;
    if (static_cast<double>(hits[pack]) / static_cast<double>(total) >= kWholePackShare) {
      whole.push_back(packKeys_[pack]);
    }
  }
  return whole;
}

std::optional<ChunkBytes> ChunkResolver::fetchChunkBuffered(std::string_view chunkId,
                                                            const std::unordered_set<std::string>& wholePacks) {
  auto location = locate(chunkId);
  if (!location) return std::nullopt;
  if (wholePacks.count(location->packKey) == 0) return fetchChunkRanged(chunkId);

  std::shared_ptr<const Bytes> pack = cache_.find(location->packKey);
  if (!pack) {
    auto bytes = backend_->get(location->packKey);
    if (!bytes) return std::nullopt;
    pack = cache_.admit(location->packKey, std::move(*bytes));
  }
  const AbsoluteByteRange range = PackBodyReader::absoluteRangeFor(location->location);
  // The range is known to fit in 64 bits; a pack shorter than its end means
  // the chunk is not there, as for a failed ranged read.
  if (static_cast<std::uint64_t>(range.start) + static_cast<std::uint64_t>(range.length) > pack->size()) {
    return std::nullopt;
  }
  return ChunkBytes(std::move(pack), static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.length));
}

}  // namespace corvane
