#pragma once
// Writes the stored body of one file (its bytes, or with a key the AES-GCM
// blob of them: 12-byte IV, ciphertext, 16-byte tag) straight into a slot of
// the run's pack file, so the body is never assembled in memory and never
// passes through the pack writer's thread.
//
// writeBodyFromMemory() serves a file that was read whole: it encrypts the
// bytes in place and writes the slot with one call. writeBodyFromFile()
// serves a file too large to hold: it reads the file again a piece at a
// time, hashing, encrypting and writing each piece, and fails (StateError
// "file changed while it was being backed up: ...", in words) when what it read is not what
// was hashed before: another length or another hash. Nothing is ever written
// outside the slot; after a failure the slot holds garbage and the caller
// must abort it.
//
// Blocking; any thread; no shared state. Memory: one piece (1 MiB) for a
// streamed file; nothing beyond the caller's buffer for one read whole.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace corvane {

// Where a body goes: `offset` bytes into the pack file at `path`.
struct PackFileTarget {
  std::string path;
  std::uint64_t offset = 0;
};

// The body's length for `contentLength` bytes of content.
std::int64_t storedBodyLength(std::int64_t contentLength, bool encrypted);

// `content` is overwritten by its ciphertext when a key is given.
void writeBodyFromMemory(Bytes& content, std::optional<ByteSpan> key, const PackFileTarget& target);

// `expectedLength` and `expectedHashHex` are what the first reading found.
void writeBodyFromFile(const std::string& path, std::int64_t expectedLength, const std::string& expectedHashHex,
                       std::optional<ByteSpan> key, const PackFileTarget& target,
                       const std::function<void()>& betweenPieces = {});

}  // namespace corvane
