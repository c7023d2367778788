/*
 * Holds the steps that restores share: a last search for chunks the catalog does not list,
 * fetching and opening one chunk, and totals and progress figures. A chunk goes from the resolver
 * through any decryption to a hash of the plaintext, which must equal the chunk id before bytes
 * are returned. Ids are compared as exact strings, so read() lower-cases its key and open()
 * expects lower case.
 */
#include "services/restore/restore_support.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "common/errors.h"
#include "services/restore/damaged_copy.h"
#include "encryption/aes_gcm_in_place.h"
#include "hashing/content_hasher.h"

namespace corvane {

bool findUnlistedChunks(RestoreSession& session, std::span<const std::string_view> chunkIds) {
  ChunkResolver& catalog = *session.resolver;
  bool again = readIndexesAgainForUnlisted(catalog, chunkIds);
  // Checked after the indexes were read again, so ids found there no longer count. An id with a
  // recorded damaged copy does not start the pack walk either.
  const bool unlisted = std::any_of(chunkIds.begin(), chunkIds.end(), [&catalog](std::string_view id) {
    return !id.empty() && !catalog.contains(id) && catalog.recordedDamagedCopies(id).empty();
  });
  if (!unlisted || catalog.packsWithoutIndex().empty()) return again;
  // A file's chunk is its whole content: its plaintext length is its size.
  std::set<std::int64_t> lengths;
  for (const FileTreeNode* file : session.files) {
    if (file->size > 0) lengths.insert(file->size);
  }
  constexpr std::int64_t kLargestBodySought = 256LL << 20;
  PackRebuildHints hints;
  hints.knownLengths.assign(lengths.begin(), lengths.end());
  hints.probeEveryLengthUpTo = 0;
  // The largest size plus 64, kept between 64 and 256 MiB: a largest file of 1000 bytes gives
  // 1064, and no sizes at all give 64.
  hints.maxBodySize = std::clamp<std::int64_t>(lengths.empty() ? 0 : *lengths.rbegin() + 64, 64, kLargestBodySought);
  std::vector<Bytes> keys;
  if (session.keyBytes) keys.push_back(*session.keyBytes);
  if (session.fallbackKeyBytes) keys.push_back(*session.fallbackKeyBytes);
  keys.emplace_back();  // plain bodies
  // The call stands left of ||, so the packs are walked even when the first reading already set
  // again to true.
  again = catalog.placePacksWithoutIndex(std::move(hints), keys) || again;
  for (Bytes& key : keys) secureZero(key);
  return again;
}

std::string lowerChunkId(std::string id) {
  // tolower is undefined for most negative values, which a plain char may hold, hence the cast.
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

std::optional<Bytes> RestoredFileReader::read(const std::string& storageKey,
                                              const std::unordered_set<std::string>* wholePacks) {
  const std::string id = lowerChunkId(storageKey);
  std::optional<ChunkBytes> stored =
      wholePacks ? resolver_.fetchChunkBuffered(id, *wholePacks) : resolver_.fetchChunkRanged(id);
  if (!stored) return std::nullopt;
  return open(id, stored->copy());
}

Bytes RestoredFileReader::open(const std::string& chunkId, Bytes stored) {
  Bytes plain = bodies_.open(std::move(stored));
  // File chunks are stored whole and uncompressed: the plaintext itself must
  // hash to the id, or the file is not what was backed up.
  const std::string computed = hashChunk(plain);
  if (computed != chunkId) throw IntegrityError("Chunk hash mismatch: expected " + chunkId + ", got " + computed);
  return plain;
}

ByteSpan RestoredFileReader::open(std::string_view chunkId, std::span<std::uint8_t> stored, AesGcmEncryptor* own,
                                  Bytes& scratch) {
  ByteSpan plain = stored;
  // Decrypting in place overwrites the ciphertext that a second key would need, so with a fallback
  // the body is copied and the other open() does both the decryption and the hash check. A
  // plaintext body takes neither branch and is hashed where it lies.
  if (own && !bodies_.hasFallback()) {
    plain = decryptInPlace(*own, stored);
  } else if (bodies_.decrypts() || own) {
    scratch = open(std::string(chunkId), Bytes(stored.begin(), stored.end()));
    return scratch;
  }
  const std::string computed = hashChunk(plain);
  if (computed != chunkId) {
    throw IntegrityError("Chunk hash mismatch: expected " + std::string(chunkId) + ", got " + computed);
  }
  return plain;
}

// The pointers lead into the selection, which must outlive the result.
std::vector<const FileTreeNode*> selectedFiles(const std::vector<FileTreeNode>& selection) {
  std::vector<const FileTreeNode*> files;
  for (const auto& node : selection) {
    if (!node.isDirectory) files.push_back(&node);
  }
  return files;
}

std::int64_t selectedBytes(const std::vector<FileTreeNode>& selection) {
  std::int64_t total = 0;
  for (const auto& node : selection) total += node.size;
  return total;
}

RestoreProgress makeProgress(std::int64_t filesDone, std::int64_t totalFiles, std::int64_t bytesDone,
                             std::int64_t totalBytes, std::chrono::steady_clock::time_point started,
                             std::string currentFile) {
  RestoreProgress p;
  p.filesDone = filesDone;
  p.totalFiles = totalFiles;
  p.bytesDone = bytesDone;
  p.totalBytes = totalBytes;
  p.elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Below one millisecond there is nothing to divide by. 3,000,000 bytes in 1500 ms give 2,000,000
  // bytes per second.
  p.speed = p.elapsedMs < 1 ? 0
                            : static_cast<std::int64_t>(std::llround(static_cast<double>(bytesDone) * 1000.0 /
                                                                     static_cast<double>(p.elapsedMs)));
  // With 5,000,000 bytes left at 2,000,000 per second this gives 2500 ms.
  p.etaMs = p.speed < 1 ? 0 : (totalBytes - bytesDone) * 1000 / p.speed;
  p.currentFile = std::move(currentFile);
  return p;
}

}  // namespace corvane
