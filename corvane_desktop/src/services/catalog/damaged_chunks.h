#pragma once
// Damaged pieces recorded on a destination. A restore that finds a stored
// chunk whose content does not match its id, on a read and again on a fresh
// read of the stored bytes (one bad read is a fault on the way, never proof),
// records it with an empty object beside the pack that holds it:
//   users/<userId>/sets/<setId>/packs/<packId>.damaged-<chunk id>
// Catalogs leave that copy out (ChunkResolver), so the set's next backup
// finds the content missing and stores it again from the source, and every
// restore point that refers to it then reads the sound copy. The record goes
// with its pack when the chunk cleanup deletes the pack, or when a restore
// that finds no other copy reads the recorded one back whole.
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
// that the copy is recorded as damaged and, when `storedAgain` (the set's
// next backup really stores such content again: not a SQL Server log
// backup's), that the next backup stores it again; or why it could not be
// recorded. Never raises.
std::string recordDamagedChunk(BackupBackend& backend, const std::string& packKey, std::string_view chunkId,
                               bool storedAgain = true);

// Removes the record of a copy that has read back whole since (it was made
// on a read damaged on the way, or before such reads were confirmed).
// Logged; never raises. True when it is gone.
bool removeDamagedRecord(BackupBackend& backend, const std::string& packKey, std::string_view chunkId);

}  // namespace corvane
