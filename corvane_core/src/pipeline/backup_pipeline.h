#pragma once
// BackupPipeline: turns data held wholly in memory into stored chunks.
//
// processFile cuts the data with the default chunker set (or the set given),
// names every chunk by its chunk id, asks the caller whether the store holds
// it, and hands every new chunk's stored body (gzip-if-smaller, then always
// encrypted) to the upload callback. Every callback is blocking and called on
// the caller's thread, one chunk at a time; an error raised by a callback or
// by the encryptor passes through unchanged, after which earlier chunks have
// been uploaded and nothing else is reported.
//
// One pipeline serves one thread at a time (its encryptor does). Memory: the
// caller's input plus one chunk and its stored body.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chunking/fastcdc_engine.h"
#include "common/bytes.h"
#include "encryption/aes_gcm_encryptor.h"

namespace corvane {

struct BackupResult {
  std::vector<std::string> chunkHashes;  // one per chunk, in order, repeats included
  std::int64_t size = 0;                 // input length
  std::int64_t uploadedBytes = 0;        // stored lengths of the uploaded chunks
  std::int64_t dedupedBytes = 0;         // plaintext lengths of the chunks already stored
  std::int64_t chunkCount = 0;
  std::int64_t newChunkCount = 0;
};

class BackupPipeline {
 public:
  // True when the store already holds the chunk.
  using ChunkExistsCallback = std::function<bool(const std::string& chunkId)>;
  // Stores one new chunk; the pipeline waits for it before the next chunk.
  using UploadCallback = std::function<void(const std::string& chunkId, Bytes storedBody)>;
  // After every chunk, new or not: (chunks done, 1-based; chunks total).
  using ProgressCallback = std::function<void(std::int64_t chunksDone, std::int64_t chunksTotal)>;

  // The encryptor is required: an empty one is an InvalidArgumentError.
  explicit BackupPipeline(std::unique_ptr<AesGcmEncryptor> encryptor,
                          FastCDCConfig config = FastCDCConfig::defaults());

  // `chunkExists` and `upload` are required; `progress` may be empty.
  BackupResult processFile(ByteSpan data, const ChunkExistsCallback& chunkExists,
                           const ProgressCallback& progress, const UploadCallback& upload);

  const FastCDCEngine& engine() const { return engine_; }

 private:
  FastCDCEngine engine_;
  std::unique_ptr<AesGcmEncryptor> encryptor_;
};

}  // namespace corvane
