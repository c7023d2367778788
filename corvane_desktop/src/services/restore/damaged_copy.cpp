#include "services/restore/damaged_copy.h"

#include <algorithm>
#include <iostream>

#include "common/errors.h"
#include "common/visible_text.h"
#include "encryption/aes_gcm_tag_mismatch.h"
#include "pack/pack_format.h"
#include "services/catalog/chunk_table.h"
#include "services/catalog/damaged_chunks.h"
#include "services/catalog/idx_records.h"
#include "services/catalog/index_pack_check.h"
#include "services/housekeeping/damaged_index_repair.h"

namespace corvane {

namespace {

constexpr std::string_view kPackEnd = ".pack";
// What a compressed body inflates to at most when a pack is walked to check
// its index: above the largest chunk any chunker cuts.
constexpr std::int64_t kLargestChunkSought = 64LL << 20;

std::string indexKeyOf(const std::string& packKey) {
  if (packKey.size() >= kPackEnd.size() && packKey.compare(packKey.size() - kPackEnd.size(), kPackEnd.size(), kPackEnd) == 0)
    return packKey.substr(0, packKey.size() - kPackEnd.size()) + ".idx";
  return packKey + ".idx";
}

// Whether the pack object exists (of any length, empty included). A read
// that fails counts as not shown: nothing is condemned on a guess.
bool packExists(BackupBackend& backend, const std::string& packKey) {
  try {
    if (backend.objectSize(packKey)) return true;
    if (backend.getRange(packKey, 0, 1)) return true;
    // Missing or empty: reading it whole costs nothing either way.
    return backend.read(packKey).status == ObjectStatus::found;
  } catch (const std::exception& e) {
    std::cerr << "RealRestoreRunner: could not tell whether " << oneLineText(packKey)
              << " exists: " << oneLineText(e.what()) << "\n";
    return false;
  }
}

// Whether a fresh read of the chunk's range in the pack now gives all of
// it: a short answer on the way is no proof that the pack ends early.
bool rangeReadsWhole(BackupBackend& backend, const ChunkResolver& catalog, const std::string& packKey,
                     std::string_view chunkId) {
  for (const ChunkPackLocation& at : catalog.locateAll(chunkId)) {
    if (at.packKey != packKey) continue;
    const AbsoluteByteRange range = PackBodyReader::absoluteRangeFor(at.location);
    try {
      if (backend.readRange(packKey, range.start, range.length).status != ObjectStatus::found) return false;
    } catch (const std::exception& e) {
      std::cerr << "RealRestoreRunner: reading " << oneLineText(chunkId) << " in " << oneLineText(packKey)
                << " again failed: " << oneLineText(e.what()) << "\n";
      return false;
    }
    std::cerr << "RealRestoreRunner: " << oneLineText(chunkId) << " in " << oneLineText(packKey)
              << " reads whole on a fresh read; the pack is not recorded as cut short\n";
    return true;
  }
  return false;
}

std::string indexNotBlamedWords(const std::string& packKey) {
  return "; the index " + indexKeyOf(packKey) +
         " does not match its pack, so the pack is not blamed; the set's next backup rebuilds the index from the "
         "pack";
}

// What the restore did with an index its pack proved wrong.
struct IndexProof {
  bool wrong = false;    // the pack's bodies give another index
  bool rebuilt = false;  // and that one was stored in its place
  std::string whyNot;    // why it was not, when wrong
};

std::string indexRebuiltWords(const std::string& packKey, const IndexProof& proof) {
  if (proof.rebuilt) {
    return "; the index " + indexKeyOf(packKey) +
           " did not match its pack, so the pack is not blamed; the index was rebuilt from the pack, and restoring "
           "this point again reads it";
  }
  return "; the index " + indexKeyOf(packKey) +
         " does not match its pack, so the pack is not blamed; the index rebuilt from the pack was not stored (" +
         proof.whyNot + "), and the next restore of this point tries again";
}

// Whether the index's records follow one another from the pack's first
// body and end exactly at the pack's last byte. A record damaged in its id
// hides its chunk rather than failing it, and one damaged in its length
// leaves the records out of step or off the pack's end: so a body that fails
// its check through such an index is the pack's damage, and the pack need
// not be walked. False when the pack's length is not told cheaply.
bool recordsSpanThePack(BackupBackend& backend, const std::string& packKey, ByteSpan idx) {
  const std::optional<std::int64_t> packSize = backend.objectSize(packKey);
  if (!packSize) return false;
  std::int64_t next = 0;
  bool inStep = true;
  std::vector<Sha256Digest> ids;
  try {
    visitIdxRecords(idx, [&](const Sha256Digest& id, std::uint32_t, const ChunkLocation& location) {
      inStep = inStep && location.offset == next;
      next = location.offset + location.length;
      ids.push_back(id);
    });
  } catch (const std::exception&) {
    return false;
  }
  // One id on two records may be one content stored twice, or an id copied
  // onto another record (which sends a reader to the other's bytes): only
  // the pack tells.
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return false;
  return inStep && static_cast<std::int64_t>(kPackHeaderSize) + next == *packSize;
}

// Whether the pack's own bodies, each proven by its id, give another index
// than the one stored beside it (index_pack_check.h): then a failure through
// that index says nothing about the pack, and the index they give is stored
// in its place (storeProvenIndex: never one listing fewer pieces), so the
// point restores again without waiting for a backup that might not notice
// (a record's length shortened, or an id copied onto another, leaves an
// index that parses and keeps in step).
IndexProof indexProvenWrong(BackupBackend& backend, const ChunkResolver& catalog, const std::string& packKey,
                            std::string_view chunkId, const Bytes* dataKey) {
  IndexProof proof;
  try {
    const std::optional<Bytes> idx = backend.get(indexKeyOf(packKey));
    if (!idx || recordsSpanThePack(backend, packKey, *idx)) return proof;
    PackRebuildHints hints;
    const std::optional<Sha256Digest> wanted = parseChunkId(chunkId);
    // The chunk, and the others the restore reads: one an index hides (an id
    // copied onto another record) is still among them.
    hints.referenced = [wanted, &catalog](const Sha256Digest& id) {
      return (wanted && id == *wanted) || catalog.sought(id);
    };
    hints.maxBodySize = kLargestChunkSought;
    if (dataKey) hints.dataKey = *dataKey;
    const IndexPackCheck check = checkIndexAgainstPack(backend, packKey, *idx, std::move(hints));
    std::cerr << "RealRestoreRunner: the index of " << oneLineText(packKey) << " checked against its pack: " << oneLineText(check.detail)
              << "\n";
    proof.wrong = check.verdict == IndexVerdict::damaged;
    if (!proof.wrong) return proof;
    proof.rebuilt = storeProvenIndex(backend, indexKeyOf(packKey), *idx, check, proof.whyNot);
    std::cerr << "RealRestoreRunner: the index of " << oneLineText(packKey)
              << (proof.rebuilt ? " was rebuilt from its pack (" + std::to_string(check.proven.chunks) + " chunks)"
                                : " was not rebuilt: " + oneLineText(proof.whyNot))
              << "\n";
  } catch (const std::exception& e) {
    std::cerr << "RealRestoreRunner: the index of " << oneLineText(packKey) << " could not be checked against its pack: "
              << oneLineText(e.what()) << "\n";
  }
  return proof;
}

// Records the copy as damaged, unless the pack proves its index wrong.
std::string recordUnlessIndexWrong(BackupBackend& backend, const ChunkResolver& catalog, const Bytes* dataKey,
                                   const std::string& packKey, std::string_view chunkId, const std::string& words,
                                   bool storedAgain) {
  const IndexProof proof = indexProvenWrong(backend, catalog, packKey, chunkId, dataKey);
  if (proof.wrong) return indexRebuiltWords(packKey, proof);
  return words + recordDamagedChunk(backend, packKey, chunkId, storedAgain);
}

}  // namespace

bool provesCopyDamaged(const std::exception& error, const ChunkResolver& catalog, const std::string& packKey) {
  if (dynamic_cast<const IntegrityError*>(&error) != nullptr) return true;
  return !packKey.empty() && isTagMismatch(error) && catalog.isMarkedWithKnownTag(packKey);
}

std::string judgeUnusableCopy(BackupBackend& backend, const ChunkResolver& catalog, const Bytes* dataKey,
                              const std::string& packKey, std::string_view chunkId, const std::exception* error,
                              bool storedAgain) {
  if (packKey.empty()) return "";
  if (catalog.indexMisfits(packKey)) return indexNotBlamedWords(packKey);
  if (error) {
    return provesCopyDamaged(*error, catalog, packKey)
               ? recordUnlessIndexWrong(backend, catalog, dataKey, packKey, chunkId, "", storedAgain)
               : "";
  }
  if (!packExists(backend, packKey)) return "";
  if (rangeReadsWhole(backend, catalog, packKey, chunkId)) return "";
  return recordUnlessIndexWrong(backend, catalog, dataKey, packKey, chunkId,
                                " — pack " + packKey + " ends before this piece does", storedAgain);
}

std::string judgeUnavailableChunk(BackupBackend& backend, const ChunkResolver& catalog, const Bytes* dataKey,
                                  std::string_view chunkId, bool storedAgain) {
  std::string words;
  for (const ChunkPackLocation& location : catalog.locateAll(chunkId)) {
    words += judgeUnusableCopy(backend, catalog, dataKey, location.packKey, chunkId, nullptr, storedAgain);
  }
  // A pack shown to end early says why itself; otherwise what the catalog
  // knows (a missing pack, an index that could not be read) comes first.
  return words.rfind(" — ", 0) == 0 ? words : catalog.unavailableDetail(chunkId, storedAgain) + words;
}

bool readIndexesAgainForUnlisted(ChunkResolver& catalog, std::span<const std::string_view> chunkIds) {
  const bool unlisted = std::any_of(chunkIds.begin(), chunkIds.end(), [&catalog](std::string_view id) {
    return !id.empty() && !catalog.contains(id) && catalog.recordedDamagedCopies(id).empty();
  });
  return unlisted && catalog.readIndexesAgain();
}

DamageVerdict confirmDamage(const std::exception& first, BackupBackend& backend, const ChunkResolver& catalog,
                            const Bytes* dataKey, const std::string& packKey, std::string_view chunkId,
                            const std::function<void()>& again, bool storedAgain) {
  if (packKey.empty() || catalog.indexMisfits(packKey) || !provesCopyDamaged(first, catalog, packKey)) {
    return {.recovered = false,
            .note = judgeUnusableCopy(backend, catalog, dataKey, packKey, chunkId, &first, storedAgain)};
  }
  try {
    again();
  } catch (const std::exception& e) {
    if (!provesCopyDamaged(e, catalog, packKey)) {
      std::cerr << "RealRestoreRunner: chunk " << oneLineText(chunkId) << " in " << oneLineText(packKey)
                << " failed its check, and reading it again failed (" << oneLineText(e.what())
                << "); not recorded as damaged\n";
    }
    return {.recovered = false, .note = judgeUnusableCopy(backend, catalog, dataKey, packKey, chunkId, &e, storedAgain)};
  }
  std::cerr << "RealRestoreRunner: chunk " << oneLineText(chunkId) << " in " << oneLineText(packKey)
            << " failed its check on one read (" << oneLineText(first.what())
            << ") and passed on a fresh read: a fault on the way, not recorded as damaged\n";
  return {.recovered = true, .note = {}};
}

}  // namespace corvane
