#pragma once
// One stored chunk for the restores that read their chunks one after
// another (Hyper-V, volume image, System State, SQL Server), judged as the
// folder and zip restores judge theirs (damaged_copy.h), so every restore
// kind decides about damage alike:
//  - the catalog's copies are read in its order, each by a ranged read of
//    its own, and handed to `use` (which opens the body, checks it against
//    the chunk id and takes the content, raising IntegrityError for content
//    that does not match, or the cipher's error);
//  - a copy whose failure would prove it damaged is read again by a fresh
//    read before anything is recorded (confirmDamage): a byte flipped on the
//    way records nothing, and the fresh read is used;
//  - a failure through an index that does not match its pack is never
//    recorded against the pack;
//  - when no listed copy serves, the copies recorded as damaged are read
//    again: one that now opens whole is used, and its record removed (it
//    was condemned by a fault on the way).
// `storedAgain` says whether the set's next backup stores a chunk's content
// again once its copy is recorded as damaged (file, image, System State and
// Hyper-V backups do, while the source still holds it; a SQL Server log
// backup cannot, its content is gone): the error's words promise it only
// then.
//
// Any thread (the catalog is only read). Blocks on the destination: one
// ranged read per copy tried, a fresh one before a copy is recorded.

#include <functional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "services/catalog/chunk_resolver.h"
#include "services/storage/backup_backend.h"

namespace corvane {

// Opens a copy's stored bytes (which it may take) and uses the content.
using StoredChunkUse = std::function<void(Bytes& stored)>;

// Hands the first copy of `chunkId` (64 lower-case hex digits) that opens
// to `use`. Raises StateError when none does: "Missing chunk in pack
// catalog: <id>" with why no copy was there, or the first copy's failure
// named by its pack, with what was recorded about it. Cancellation
// (BackupCancelledException, RestoreDecryptWorkerCancelled) passes through.
void readChunkJudged(BackupBackend& backend, const ChunkResolver& catalog, const Bytes* dataKey,
                     std::string_view chunkId, const StoredChunkUse& use, bool storedAgain = true);

// Whether a copy of `chunkId` recorded as damaged now opens whole under
// `use` (its record is then removed): for a restore that plans around
// content it cannot read before it reads any.
bool recordedCopyReadsWhole(BackupBackend& backend, const ChunkResolver& catalog, std::string_view chunkId,
                            const StoredChunkUse& use);

}  // namespace corvane
