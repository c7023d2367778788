#pragma once
// What the folder and the zip restore share: reading one file's chunk
// (fetch, decrypt, verify against its id), the decryption set-up of a
// restore, and the progress arithmetic.
//
// RestoredFileReader may be used by many threads at once: fetches go to the
// catalog (thread-safe), decryption to the caller's own encryptor when it
// gives one, else to the shared ChunkBodyOpener (worker pool, or the inline
// encryptor under a lock, and the other key of an open rotation). Cost per
// chunk: one fetch (read() only), one decryption, one SHA-256 pass.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/bytes.h"
#include "encryption/aes_gcm_encryptor.h"
#include "services/catalog/chunk_resolver.h"
#include "services/keys/restore_decrypt_guard.h"
#include "services/restore/chunk_body_opener.h"
#include "services/restore/chunk_stream.h"
#include "services/restore/file_tree.h"
#include "services/restore/real_restore_runner.h"
#include "services/restore/restore_decrypt_worker_pool.h"

namespace corvane {

class RestoredFileReader {
 public:
  // `fallback` (the other key of an open data-key rotation, or null) opens
  // a body that the plan's key does not open.
  RestoredFileReader(ChunkResolver& resolver, RestoreDecryptWorkerPool* pool,
                     std::shared_ptr<AesGcmEncryptor> inlineEncryptor,
                     std::shared_ptr<AesGcmEncryptor> fallback = nullptr)
      : resolver_(resolver), bodies_(pool, inlineEncryptor, fallback) {}

  // The file's plaintext; nothing when its chunk is not in the catalog or
  // could not be fetched. `wholePacks` null reads by range. Raises what
  // decryption raises, and IntegrityError "Chunk hash mismatch: expected
  // <id>, got <computed>" when the plaintext does not hash to the id.
  std::optional<Bytes> read(const std::string& storageKey, const std::unordered_set<std::string>* wholePacks);

  // The plaintext of one stored chunk body, checked against its lower-case
  // id; raises as read() does.
  Bytes open(const std::string& chunkId, Bytes stored);
  // The same without copying `stored`: decrypted by `own` (an encryptor of
  // the calling thread's) where it lies, over its own ciphertext, when given,
  // else as open() decrypts, into `scratch`; a plaintext body is checked
  // where it lies. The result views `stored` or `scratch`.
  ByteSpan open(std::string_view chunkId, std::span<std::uint8_t> stored, AesGcmEncryptor* own, Bytes& scratch);

 private:
  ChunkResolver& resolver_;
  ChunkBodyOpener bodies_;
};

// What the folder and the zip restore start from (RealRestoreRunner::
// openSession): the decrypt plan, the backend read from, the selected files
// and their totals, copies of the data key and of the plan's fallback (the
// other key of an open rotation) for streamed chunks (wiped with the
// session) and the catalog of the restore point's set, which knows the packs
// marked with either key.
struct RestoreSession {
  RestoreDecryptPlan plan;
  std::shared_ptr<BackupBackend> backend;
  std::chrono::steady_clock::time_point started;
  std::vector<const FileTreeNode*> files;
  std::int64_t totalFiles = 0;
  std::int64_t totalBytes = 0;
  std::optional<Bytes> keyBytes;
  std::optional<Bytes> fallbackKeyBytes;
  std::unique_ptr<ChunkResolver> resolver;

  RestoreSession() = default;
  RestoreSession(const RestoreSession&) = delete;
  RestoreSession& operator=(const RestoreSession&) = delete;
  ~RestoreSession() {
    if (keyBytes) secureZero(*keyBytes);
    if (fallbackKeyBytes) secureZero(*fallbackKeyBytes);
  }
  const Bytes* key() const { return keyBytes ? &*keyBytes : nullptr; }
  // The keys to stream a body of `packKey` with: the one its marker names
  // first, the other of an open rotation second.
  StreamKeys streamKeysFor(const std::string& packKey) const {
    const Bytes* fallback = fallbackKeyBytes ? &*fallbackKeyBytes : nullptr;
    if (fallback && resolver && resolver->isMarkedWithOtherTag(packKey) && !resolver->isMarkedWithLoadTag(packKey)) {
      return {fallback, key()};
    }
    return {key(), fallback};
  }
};

// Before a restore says that no index lists a chunk it needs (`chunkIds`,
// lower-case): the set's indexes read again (readIndexesAgainForUnlisted),
// then the listed packs that have no index walked for what is still
// unlisted (ChunkResolver::placePacksWithoutIndex), looking for bodies of
// the selected files' sizes under the session's keys: an index lost while
// its pack is intact hides nothing from a restore. True when the catalog
// was loaded again, so the caller looks the chunks up again. Not while
// other threads use the catalog.
bool findUnlistedChunks(RestoreSession& session, std::span<const std::string_view> chunkIds);

// Lower-case copy of a chunk id.
std::string lowerChunkId(std::string id);

// The file nodes of a selection, in order; folder nodes are dropped.
std::vector<const FileTreeNode*> selectedFiles(const std::vector<FileTreeNode>& selection);
std::int64_t selectedBytes(const std::vector<FileTreeNode>& selection);

// Progress as the restores report it: speed rounded half away from zero,
// eta truncated, both 0 when not computable.
RestoreProgress makeProgress(std::int64_t filesDone, std::int64_t totalFiles, std::int64_t bytesDone,
                             std::int64_t totalBytes, std::chrono::steady_clock::time_point started,
                             std::string currentFile);

}  // namespace corvane
