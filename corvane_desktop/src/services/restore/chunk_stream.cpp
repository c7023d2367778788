#include "services/restore/chunk_stream.h"

#include <algorithm>
#include <memory>

#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"
#include "encryption/aes_gcm_stream.h"
#include "hashing/content_hasher.h"

namespace corvane {

std::optional<std::int64_t> streamStoredChunk(BackupBackend& backend, const StoredChunkRange& range,
                                              const std::string& chunkId, const Bytes* key, ByteSink& sink,
                                              std::int64_t pieceBytes) {
  const auto ivSize = static_cast<std::int64_t>(AesGcmEncryptor::kIvSize);
  const auto tagSize = static_cast<std::int64_t>(AesGcmEncryptor::kTagSize);
  if (key && range.length < ivSize + tagSize) throw InvalidArgumentError("Data too short to contain IV and auth tag");
  // Plaintext lies in [bodyStart, bodyEnd) of the stored body.
  const std::int64_t bodyStart = key ? ivSize : 0;
  const std::int64_t bodyEnd = key ? range.length - tagSize : range.length;
  pieceBytes = std::max<std::int64_t>(pieceBytes, 1);

  Bytes iv;
  Bytes tag;
  std::unique_ptr<AesGcmStreamDecryptor> decryptor;
  Sha256 hasher;
  for (std::int64_t at = 0; at < range.length;) {
    const std::int64_t want = std::min(pieceBytes, range.length - at);
    std::optional<Bytes> piece = backend.getRange(range.packKey, range.start + at, want);
    // A pack that ends inside the body is as missing as one that is gone.
    if (!piece || static_cast<std::int64_t>(piece->size()) != want) return std::nullopt;
    const std::int64_t pieceEnd = at + want;
    if (key) {
      for (std::int64_t i = at; i < std::min(pieceEnd, bodyStart); ++i) iv.push_back((*piece)[i - at]);
      if (!decryptor && static_cast<std::int64_t>(iv.size()) == ivSize) {
        decryptor = std::make_unique<AesGcmStreamDecryptor>(*key, iv);
      }
      for (std::int64_t i = std::max(at, bodyEnd); i < pieceEnd; ++i) tag.push_back((*piece)[i - at]);
    }
    const std::int64_t from = std::max(at, bodyStart);
    const std::int64_t to = std::min(pieceEnd, bodyEnd);
    if (from < to) {
      std::uint8_t* data = piece->data() + (from - at);
      const ByteSpan in(data, static_cast<std::size_t>(to - from));
      if (decryptor) decryptor->update(in, data);
      hasher.update(in);
      sink.write(in);
    }
    at = pieceEnd;
  }
  if (decryptor) decryptor->finish(tag);
  const std::string computed = hasher.finishHex();
  if (computed != chunkId) throw IntegrityError("Chunk hash mismatch: expected " + chunkId + ", got " + computed);
  return bodyEnd - bodyStart;
}

}  // namespace corvane
