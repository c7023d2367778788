#include "pipeline/stored_chunk.h"

#include "common/errors.h"
#include "compression/gzip_compressor.h"
#include "hashing/content_hasher.h"

namespace corvane {

Bytes encodeStoredChunk(ByteSpan plaintext, AesGcmEncryptor* encryptor) {
  GzipResult packed = gzipIfSmaller(plaintext);
  if (encryptor == nullptr) return std::move(packed.bytes);
  return encryptor->encrypt(packed.bytes);
}

Bytes decodeStoredChunk(ByteSpan body, const std::string& chunkId, AesGcmEncryptor* encryptor,
                        std::size_t maxChunkSize) {
  if (encryptor == nullptr) return decodePlainStoredChunk(Bytes(body.begin(), body.end()), chunkId, maxChunkSize);
  return decodePlainStoredChunk(encryptor->decrypt(body), chunkId, maxChunkSize);
}

Bytes decodePlainStoredChunk(Bytes plain, const std::string& chunkId, std::size_t maxChunkSize) {
  // A plaintext that happens to be a gzip stream itself was stored as it is
  // (it did not shrink), so decoding it is only a guess the hash confirms.
  std::optional<Bytes> decoded = gunzipBounded(plain, maxChunkSize);
  std::string decodedId;
  if (decoded) {
    decodedId = hashChunk(*decoded);
    if (decodedId == chunkId) return std::move(*decoded);
  }
  std::string plainId = hashChunk(plain);
  if (plainId == chunkId) return plain;
  throw IntegrityError("Chunk hash mismatch: expected " + chunkId + ", got " + (decoded ? decodedId : plainId));
}

}  // namespace corvane
