#pragma once
// Reads one file whole into memory and hashes it: the first step of storing
// a file as one chunk. hashFileInPieces() only hashes, holding one piece at a
// time: what a file's id costs when its content may not be needed. Files up to 5 MiB (by the size the scan found) are read
// in one call; larger ones are read in pieces of 1 MiB joined into one buffer,
// with a check between pieces so a cancelled run stops reading a large file
// early. The chunk id is the SHA-256 of the bytes actually read (a file that
// changed since the scan is stored as it is now), computed while reading.
// A file that changes while it is read (its FileVersion before and after the
// reading differ) is read again, up to kStableReadAttempts times in all, and
// then raises FileChangedWhileRead: what comes back is always one state the
// file really had, never part old and part new content.
//
// Blocking; any thread; no shared state. Memory: the file once.

#include <cstdint>
#include <functional>
#include <string>

#include "common/bytes.h"
#include "common/scratch_buffer.h"
#include "hashing/content_hasher.h"

namespace corvane {

inline constexpr std::int64_t kWholeReadLimit = 5 * 1024 * 1024;  // 5,242,880 bytes
inline constexpr std::size_t kReadPieceSize = 1024 * 1024;

struct FileContent {
  Bytes bytes;
  std::string hashHex;    // 64 lower-case hex digits
  bool readInPieces = false;  // which way it was read, for tests
};

// Raises FileSystemError when the file cannot be opened or read; whatever
// `betweenPieces` raises (a cancellation) passes through, the file closed.
FileContent readAndHashFile(const std::string& path, std::int64_t scannedSize,
                            const std::function<void()>& betweenPieces = {});

struct WholeRead {
  std::size_t length = 0;  // bytes read, from `offset` on
  std::string hashHex;     // the chunk id of those bytes
};

// readAndHashFile() for a file of at most kWholeReadLimit bytes (by the
// scan) into a buffer the caller keeps across files: the bytes land in
// `buffer` from `offset` on (the bytes before it are left alone), and the
// buffer only grows, so a buffer reused for file after file is neither
// allocated nor cleared again. Beyond `offset` + `length` the buffer holds
// whatever an earlier file left there. Same ids, same errors.
WholeRead readAndHashInto(const std::string& path, ScratchBuffer& buffer, std::size_t offset);

// The chunk id of a file read in pieces of kReadPieceSize, none kept: the
// same id readAndHashFile() gives. Raises like readAndHashFile().
// `length`, when given, receives the number of bytes hashed.
std::string hashFileInPieces(const std::string& path, const std::function<void()>& betweenPieces = {},
                             std::int64_t* length = nullptr);
// The same with the piece read into `piece`, a buffer the caller keeps
// across files.
std::string hashFileInPieces(const std::string& path, ScratchBuffer& piece,
                             const std::function<void()>& betweenPieces = {}, std::int64_t* length = nullptr);

// The 32 raw bytes of a 64-character hex chunk id. Another length raises
// InvalidArgumentError("hex.length", "expected 64 hex chars (32-byte SHA-256), got <n>").
Bytes chunkIdBytes(const std::string& hex);
// The same bytes written into `id` (once per file: no buffer of their own);
// the same refusals.
void chunkIdInto(const std::string& hex, Sha256Digest& id);

}  // namespace corvane
