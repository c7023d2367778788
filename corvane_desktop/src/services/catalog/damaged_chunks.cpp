/*
 * Keeps the record that a chunk in a pack is damaged as an empty object whose key names both the
 * pack and the chunk. One function builds that key and another takes it apart, while recording and
 * removal go through the builder so that they meet at the same object. Standard exceptions from
 * the backend's put and remove are logged and turned into the return value.
 */
#include "services/catalog/damaged_chunks.h"

#include "services/catalog/catalog_log.h"
#include "services/catalog/chunk_table.h"

namespace corvane {

namespace {

constexpr std::string_view kPackEnd = ".pack";

}  // namespace

std::string damagedChunkKey(const std::string& packKey, std::string_view chunkId) {
  std::string stem = packKey;
  // The length is tested first, as the subtraction would wrap for a key shorter than the ending. A
  // key without the ending is kept whole.
  if (stem.size() >= kPackEnd.size() && stem.compare(stem.size() - kPackEnd.size(), kPackEnd.size(), kPackEnd) == 0)
    stem.resize(stem.size() - kPackEnd.size());
  return stem + std::string(kDamagedMarker) + std::string(chunkId);
}

// The first part returned is the pack's key as shortened by damagedChunkKey(), without `.pack`.
std::optional<std::pair<std::string, Sha256Digest>> parseDamagedChunkKey(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  // Searching from the last slash keeps a folder name that holds the marker from being taken for a
  // record.
  const std::size_t at = key.find(kDamagedMarker, slash == std::string::npos ? 0 : slash);
  if (at == std::string::npos) return std::nullopt;
  const std::optional<Sha256Digest> id = parseChunkId(std::string_view(key).substr(at + kDamagedMarker.size()), true);
  if (!id) return std::nullopt;
  return std::make_pair(key.substr(0, at), *id);
}

// Returns a clause starting with "; ", to be added to a message, whether or not the record was
// written.
std::string recordDamagedChunk(BackupBackend& backend, const std::string& packKey, std::string_view chunkId,
                               bool storedAgain) {
  const std::string key = damagedChunkKey(packKey, chunkId);
  std::string why;
  try {
    if (backend.put(key, ByteSpan{})) {
      logCatalog("ChunkResolver: chunk " + std::string(chunkId) + " in " + packKey + " recorded as damaged");
      if (!storedAgain) return "; its stored copy is damaged and is recorded as damaged";
      return "; its stored copy is damaged and is recorded as such, so the set's next backup stores this content "
             "again";
    }
    why = "the destination refused the record";
  } catch (const std::exception& e) {
    why = e.what();
  }
  logCatalog("ChunkResolver: damaged chunk " + std::string(chunkId) + " in " + packKey + " not recorded: " + why);
  return "; its stored copy is damaged, but recording that failed (" + why + ")" +
         (storedAgain ? ", so the set's next backup may not store this content again" : "");
}

bool removeDamagedRecord(BackupBackend& backend, const std::string& packKey, std::string_view chunkId) {
  const std::string key = damagedChunkKey(packKey, chunkId);
  try {
    if (backend.remove(key)) {
      logCatalog("ChunkResolver: chunk " + std::string(chunkId) + " in " + packKey +
                 " reads back whole; its damage record is removed");
      return true;
    }
    logCatalog("ChunkResolver: damage record " + key + " of a chunk that reads back whole not removed: refused");
  } catch (const std::exception& e) {
    logCatalog("ChunkResolver: damage record " + key + " of a chunk that reads back whole not removed: " + e.what());
  }
  // A refusal and an exception both end here, with the record taken as still there.
  return false;
}

}  // namespace corvane
