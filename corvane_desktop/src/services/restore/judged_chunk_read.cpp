/*
 * Both entry points work the same way: they fetch one copy's bytes, hand them to the caller's
 * callback, and take a normal return as success and an exception as a copy that does not serve.
 * The listed copies come first, then the copies recorded as damaged, and only when both fail is an
 * error put together. Nothing is kept between calls.
 */
#include "services/restore/judged_chunk_read.h"

#include <iostream>
#include <optional>

#include "common/errors.h"
#include "common/visible_text.h"
#include "pack/pack_reader.h"
#include "services/catalog/damaged_chunks.h"
#include "services/restore/damaged_copy.h"
#include "services/restore/restore_decrypt_worker.h"

namespace corvane {

namespace {

// The copy's stored bytes by a ranged read of their own; none when the pack
// is gone or ends before them.
std::optional<Bytes> readCopy(BackupBackend& backend, const ChunkPackLocation& copy) {
  const AbsoluteByteRange range = PackBodyReader::absoluteRangeFor(copy.location);
  std::optional<Bytes> bytes = backend.getRange(copy.packKey, range.start, range.length);
  // A short read counts as no copy, so the callback never sees cut-off bytes and the caller goes
  // on to the next copy.
  if (bytes && static_cast<std::int64_t>(bytes->size()) != range.length) return std::nullopt;
  return bytes;
}

// Both catch blocks below ask this first, since a cancellation would otherwise pass for one more
// copy that fails and the loop would read on.
bool isCancellation(const std::exception& e) {
  return dynamic_cast<const BackupCancelledException*>(&e) != nullptr ||
         dynamic_cast<const RestoreDecryptWorkerCancelled*>(&e) != nullptr;
}

}  // namespace

bool recordedCopyReadsWhole(BackupBackend& backend, const ChunkResolver& catalog, std::string_view chunkId,
                            const StoredChunkUse& use) {
  for (const ChunkPackLocation& copy : catalog.recordedDamagedCopies(chunkId)) {
    try {
      std::optional<Bytes> stored = readCopy(backend, copy);
      if (!stored) continue;
      use(*stored);
    } catch (const std::exception& e) {
      if (isCancellation(e)) throw;
      std::cerr << "RealRestoreRunner: recorded damaged copy of " << oneLineText(chunkId) << " in "
                << oneLineText(copy.packKey) << " still does not open: " << oneLineText(e.what()) << "\n";
      continue;
    }
    // Removed only once the callback has returned, and outside the try, so an error raised here is
    // not mistaken for a copy that does not open.
    removeDamagedRecord(backend, copy.packKey, chunkId);
    return true;
  }
  return false;
}

void readChunkJudged(BackupBackend& backend, const ChunkResolver& catalog, const Bytes* dataKey,
                     std::string_view chunkId, const StoredChunkUse& use, bool storedAgain) {
  std::string failure;  // the first copy's failure, named by its pack
  for (const ChunkPackLocation& copy : catalog.locateAll(chunkId)) {
    std::optional<Bytes> stored = readCopy(backend, copy);
    if (!stored) continue;
    try {
      use(*stored);
      return;
    } catch (const std::exception& e) {
      if (isCancellation(e)) throw;
      const DamageVerdict verdict = confirmDamage(
          e, backend, catalog, dataKey, copy.packKey, chunkId,
          [&] {
            // Read into a new buffer because the callback may have taken or changed the first one.
            std::optional<Bytes> fresh = readCopy(backend, copy);
            if (!fresh) throw StorageError("the pack " + copy.packKey + " ends before the chunk on a fresh read");
            use(*fresh);
          },
          storedAgain);
      if (verdict.recovered) return;
      // Only the first failure is kept: if two packs both fail, the error names the first.
      if (failure.empty()) failure = std::string(e.what()) + " (pack " + copy.packKey + ")" + verdict.note;
    }
  }
  if (recordedCopyReadsWhole(backend, catalog, chunkId, use)) return;
  // Still empty when no copy was listed or each listed one was gone or too short; the
  // missing-chunk error below covers that.
  if (!failure.empty()) throw StateError(failure);
  throw StateError("Missing chunk in pack catalog: " + std::string(chunkId) +
                   judgeUnavailableChunk(backend, catalog, dataKey, chunkId, storedAgain));
}

}  // namespace corvane
