#pragma once
// Restoring one large stored chunk without holding it: the body is read from
// its pack a piece at a time, decrypted piece by piece (AesGcmStreamDecryptor)
// and hashed on the way, and each plaintext piece goes straight to a sink (the
// temporary file of a restored file or of a zip entry). Only when the whole
// body has passed are the GCM tag and the chunk id checked; the caller keeps
// what the sink received as unconfirmed until streamStoredChunk() returns,
// and throws it away when it raises or reports the chunk missing.
//
// Which chunks take this path: the restores stream every chunk stored longer
// than kStreamedChunkBytes and read smaller ones whole (one read, one
// decryption in the decrypt workers), which costs little memory per chunk and
// fewer requests. The restores read file backups only, whose chunks are each
// a whole file stored uncompressed (encrypted or not); this reader therefore
// never tries gzip. A body of another backup kind, which may be gzip when
// that was smaller, is never larger than the chunker's maximum and belongs
// to the whole-chunk decoder (pipeline/stored_chunk.h), not to this path.
//
// Reading, decrypting, hashing and writing overlap: each runs on a thread
// of its own (the sink's writes on the calling thread), so a body of
// gigabytes takes about as long as the slowest of them, not their sum:
// hashing, one SHA-256 stream, fed the next bytes into its core's cache
// ahead of the hash. The reads run at most kStreamPiecesAhead pieces ahead
// of hashing and writing; a failure in any stage stops the others, and the
// first failure is what the call raises.
//
// Memory: at most kStreamPiecesAhead pieces (kStreamPieceBytes each) per
// call, whatever the chunk's size, and no more than the body for a short
// one. The pieces are borrowed from a scratch pool and given back when the
// call ends: a restore that passes its own pool to every call reuses them
// chunk after chunk (neither allocated nor faulted in again), and holds no
// more of them than its streams used at once; without one, each call takes
// its own.
// Any thread; one call uses its own decryptor, hasher and three
// short-lived threads. Reads block on the backend and raise what it
// raises; the sink is called from the calling thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/scratch_pool.h"
#include "services/storage/backup_backend.h"

namespace corvane {

// Stored bodies longer than this are streamed.
inline constexpr std::int64_t kStreamedChunkBytes = 1024 * 1024;
// Bytes of the stored body read per request when streaming.
inline constexpr std::int64_t kStreamPieceBytes = 1024 * 1024;
// Pieces a stream reads ahead of the slower of hashing and writing (16
// measured no faster than 8 once a waiting stage is woken only by the one
// it waits for, and holds twice the memory per stream).
inline constexpr std::size_t kStreamPiecesAhead = 8;

// Where the plaintext of a streamed chunk goes, in order.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(ByteSpan bytes) = 0;
};

// Where a stored body lies: the pack object and the absolute byte range.
struct StoredChunkRange {
  std::string packKey;
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// Streams the plaintext of the body at `range` into `sink` and returns its
// length; nothing when the pack or any piece of the range cannot be read
// (as a failed ranged read of the whole body would give). `key` is the data
// key of an encrypted backup, or null for a plaintext one. Raises
// InvalidArgumentError for an encrypted body too short to hold IV and tag,
// StateError "AES-GCM authentication failed" when the tag does not verify,
// and IntegrityError "Chunk hash mismatch: expected <id>, got <computed>"
// when the plaintext does not hash to `chunkId` (lower case).
std::optional<std::int64_t> streamStoredChunk(BackupBackend& backend, const StoredChunkRange& range,
                                              const std::string& chunkId, const Bytes* key, ByteSink& sink,
                                              std::int64_t pieceBytes = kStreamPieceBytes);
// The same with the pieces borrowed from `pieces`; each piece is read into
// before any stage uses it, so bytes an earlier, longer chunk left there
// never pass on.
std::optional<std::int64_t> streamStoredChunk(BackupBackend& backend, const StoredChunkRange& range,
                                              const std::string& chunkId, const Bytes* key, ByteSink& sink,
                                              ScratchPool& pieces, std::int64_t pieceBytes = kStreamPieceBytes);

// The keys a stored body may lie under, in the order to try them. While a
// data-key rotation is open a restore holds both of its keys, and a pack may
// lie under either: the key its marker names comes first (the other one
// serves when a rotation stopped between storing the pack and moving its
// marker). A plaintext restore has neither; outside a rotation there is no
// second.
struct StreamKeys {
  const Bytes* first = nullptr;
  const Bytes* second = nullptr;
};

// Runs `attempt` with `keys.first`, and, when that fails because the GCM tag
// does not verify and there is a second key, again with `keys.second`. Each
// attempt streams into a sink of its own (a streamed body is only checked at
// its end, so the first attempt's output is thrown away by its caller).
// Raises the first attempt's error when the second key does not open the
// body either, and the second's when it fails otherwise.
std::optional<std::int64_t> streamUnderEitherKey(
    const StreamKeys& keys, const std::function<std::optional<std::int64_t>(const Bytes* key)>& attempt);

}  // namespace corvane
