#pragma once
// The stored body of a pipeline chunk and the way back from it.
//
// A body is the chunk's plaintext, gzip-compressed when that is strictly
// shorter, then encrypted when an encryptor is given. No flag records the
// compression: the reader decrypts, takes the gzip-decoded bytes when they
// hash to the chunk id, else the decrypted bytes themselves when they do, and
// otherwise fails with IntegrityError.
//
// Both functions are free of state and safe on any thread, as long as the
// encryptor passed in is used by one thread at a time. Cost: one gzip attempt
// (encode) or one bounded gunzip attempt and up to two SHA-256 passes
// (decode) over one chunk, plus the encryptor's work.

#include <cstddef>
#include <string>

#include "chunking/fastcdc_engine.h"
#include "common/bytes.h"
#include "encryption/aes_gcm_encryptor.h"

namespace corvane {

// The largest chunk any chunker configuration in use cuts (the large-file
// maximum). A compressed body never legitimately inflates beyond it.
inline constexpr std::size_t kMaxStoredChunkSize =
    static_cast<std::size_t>(FastCDCConfig::largeFiles().chunkerMaxSize);

// plaintext → gzip-if-smaller → encrypt (when `encryptor` is not null).
Bytes encodeStoredChunk(ByteSpan plaintext, AesGcmEncryptor* encryptor);

// The plaintext of a stored body. Errors of the encryptor (a short blob, a tag
// that does not verify) pass through unchanged. A body that is not one
// complete gzip stream, or that would inflate beyond `maxChunkSize`, counts as
// not compressed, so a hostile body cannot exhaust memory. Bytes that match
// `chunkId` in neither form raise IntegrityError
// "Chunk hash mismatch: expected <id>, got <computed>".
Bytes decodeStoredChunk(ByteSpan body, const std::string& chunkId, AesGcmEncryptor* encryptor,
                        std::size_t maxChunkSize = kMaxStoredChunkSize);

// The same check for a body that is already decrypted.
Bytes decodePlainStoredChunk(Bytes plain, const std::string& chunkId,
                             std::size_t maxChunkSize = kMaxStoredChunkSize);

}  // namespace corvane
