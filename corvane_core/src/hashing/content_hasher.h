#pragma once
// Chunk ids: the SHA-256 of a chunk's plaintext as 64 lower-case hex digits.
// Thread-safe; costs one SHA-256 pass over the bytes.

#include <array>
#include <string>

#include "common/bytes.h"

namespace corvane {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteSpan bytes);
std::string hashChunk(ByteSpan bytes);

// Incremental SHA-256 for data that arrives in pieces (files, streams).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteSpan bytes);
  Sha256Digest finish();
  std::string finishHex();

 private:
  void* ctx_;
};

}  // namespace corvane
