#pragma once
// Writes the stored body of one file (its bytes, or with a key the AES-GCM
// blob of them: 12-byte IV, ciphertext, 16-byte tag) straight into a slot of
// the run's pack file, so the body is never assembled in memory and never
// passes through the pack writer's thread.
//
// writeBodyFromMemory() serves a file that was read whole: it encrypts the
// bytes in place and writes the slot with one call. pipeBodyIntoPack()
// serves a file too large to hold, with one reading of it: the calling
// thread reads the file a piece at a time while helper threads hash each
// piece, encrypt it in place once it is hashed (when there is a key) and
// write it into the slot, so the steps overlap on separate cores and the
// file costs about the slowest of them instead of their sum; the hash is
// exactly that of the bytes written.
// writeBodyFromFile() does the same for a file already hashed once, and
// fails (StateError "file changed while it was being backed up: ...", in
// words) when what it read is not what was hashed before: another length or
// another hash. Nothing is ever written outside the slot; after a failure
// the slot holds garbage and the caller must abort it.
//
// Blocking; any thread; no shared state. Memory: nothing beyond the caller's
// buffer for a file read whole; for a streamed file a ring of at most
// kPipelinePieces pieces of kPipelinePieceSize (8 MiB), no more than the file
// fills, with or without a key, and two helper threads (three with a key) for
// the duration of the call. The ring lives in a ScratchBuffer: the caller
// that passes one keeps it for file after file, so the pieces are neither
// allocated nor cleared again; without one, each call takes its own.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/scratch_buffer.h"

namespace corvane {

class AesGcmStreamEncryptor;

// Where a body goes: `offset` bytes into the pack file at `path`.
struct PackFileTarget {
  std::string path;
  std::uint64_t offset = 0;
};

// The body's length for `contentLength` bytes of content.
std::int64_t storedBodyLength(std::int64_t contentLength, bool encrypted);

// `content` is overwritten by its ciphertext when a key is given.
void writeBodyFromMemory(Bytes& content, std::optional<ByteSpan> key, const PackFileTarget& target);
// The same with an encryptor the caller keeps across bodies (restarted here
// under a fresh IV), or none for plaintext: `content` is overwritten by its
// ciphertext.
void writeBodyInPlace(std::span<std::uint8_t> content, AesGcmStreamEncryptor* encryptor, const PackFileTarget& target);

inline constexpr std::size_t kPipelinePieceSize = 1u << 20;
inline constexpr std::size_t kPipelinePieces = 8;

struct PipedBody {
  bool fits = false;    // the file held exactly the slot's length of content
  std::string hashHex;  // the chunk id of what was written, when it fits
};

// Reads `path` once into the slot laid out for `expectedLength` bytes of
// content, hashing it on the way. A file shorter or longer than that is read
// no further and comes back with `fits` false and no hash: the caller aborts
// the slot and stores the file another way. A file that changed while it was
// read (file_version.h) is read into the slot again, up to kStableReadAttempts
// times, then FileChangedWhileRead is raised: a slot that fits holds one
// state the file really had. Raises FileSystemError when the
// file cannot be read or the pack file written; whatever `betweenPieces`
// raises (a cancellation) passes through once the helper threads stopped.
// `pieceSize` is for tests, which pass many pieces through the ring in a
// small file.
PipedBody pipeBodyIntoPack(const std::string& path, std::int64_t expectedLength, std::optional<ByteSpan> key,
                           const PackFileTarget& target, const std::function<void()>& betweenPieces = {},
                           std::size_t pieceSize = kPipelinePieceSize);
// The same with the ring of pieces in `pieces`, grown when it is too small
// and left holding the last file's bytes (each piece is read before it is
// used, so what a larger file left behind never reaches a smaller one's slot).
PipedBody pipeBodyIntoPack(const std::string& path, std::int64_t expectedLength, std::optional<ByteSpan> key,
                           const PackFileTarget& target, ScratchBuffer& pieces,
                           const std::function<void()>& betweenPieces = {},
                           std::size_t pieceSize = kPipelinePieceSize);

// `expectedLength` and `expectedHashHex` are what the first reading found.
void writeBodyFromFile(const std::string& path, std::int64_t expectedLength, const std::string& expectedHashHex,
                       std::optional<ByteSpan> key, const PackFileTarget& target,
                       const std::function<void()>& betweenPieces = {});
// The same with the ring of pieces in `pieces` (as pipeBodyIntoPack()).
void writeBodyFromFile(const std::string& path, std::int64_t expectedLength, const std::string& expectedHashHex,
                       std::optional<ByteSpan> key, const PackFileTarget& target, ScratchBuffer& pieces,
                       const std::function<void()>& betweenPieces = {});

}  // namespace corvane
