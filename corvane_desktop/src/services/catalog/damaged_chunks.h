#pragma once
// Damaged pieces recorded on a destination. A restore that finds a stored
// chunk whose content does not match its id records it with an empty object
// beside the pack that holds it:
//   users/<userId>/sets/<setId>/packs/<packId>.damaged-<chunk id>
// Catalogs leave that copy out (ChunkResolver), so the set's next backup
// finds the content missing and stores it again from the source, and every
// restore point that refers to it then reads the sound copy. The record goes
// with its pack when the chunk cleanup deletes the pack.
//
// Stateless; any thread; one put per recorded chunk.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hashing/content_hasher.h"
#include "services/storage/backup_backend.h"

namespace corvane {

inline constexpr std::string_view kDamagedMarker = ".damaged-";

// The record's key for `chunkId` (64 lower-case hex digits) in `packKey`.
std::string damagedChunkKey(const std::string& packKey, std::string_view chunkId);

// The pack stem (the key without its ".pack") and chunk id a record names;
// none for other keys.
std::optional<std::pair<std::string, Sha256Digest>> parseDamagedChunkKey(const std::string& key);

// Stores the record. Returns the words a restore adds to the file's error:
// that the next backup stores the content again, or why it could not be
// recorded. Never raises.
std::string recordDamagedChunk(BackupBackend& backend, const std::string& packKey, std::string_view chunkId);

}  // namespace corvane
