#pragma once
// StreamingBackupPipeline: turns a large file, read block by block, into
// stored chunks.
//
// processStream pulls chunks from FastCDCEngine::chunkStream over the caller's
// ChunkSource (4 MiB reads; the next read happens only once the chunks of the
// previous block are done), names each by its chunk id, asks the caller
// whether the store holds it, and hands every new chunk's stored body
// (gzip-if-smaller, then encrypted when the pipeline has an encryptor) to the
// upload callback. Callbacks are blocking and called on the caller's thread,
// one chunk at a time. Any error (a read error, a callback's error, an
// encryption error) stops the reading and passes through unchanged.
//
// One pipeline serves one thread at a time. Memory: one read block plus the
// chunk being processed, whatever the file size.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chunking/fastcdc_engine.h"
#include "common/bytes.h"
#include "encryption/aes_gcm_encryptor.h"

namespace corvane {

struct StreamingBackupResult {
  std::string filePath;                  // as the caller passed it
  std::vector<std::string> chunkHashes;  // one per chunk, in order, repeats included
  std::int64_t originalSize = 0;         // the file size the caller gave
  std::int64_t uploadedBytes = 0;        // stored lengths of the uploaded chunks
  std::int64_t dedupSavedBytes = 0;      // plaintext lengths of the chunks already stored
  std::int64_t chunkCount = 0;
  std::int64_t newChunkCount = 0;
  std::int64_t dedupedChunkCount = 0;
};

class StreamingBackupPipeline {
 public:
  using ChunkExistsCallback = std::function<bool(const std::string& chunkId)>;
  using UploadCallback = std::function<void(const std::string& chunkId, Bytes storedBody)>;
  // After every chunk: (plaintext bytes of the chunks done so far, file size).
  using ProgressCallback = std::function<void(std::int64_t bytesDone, std::int64_t fileSize)>;

  // Without an encryptor the chunks are stored unencrypted.
  explicit StreamingBackupPipeline(FastCDCConfig config, std::unique_ptr<AesGcmEncryptor> encryptor = nullptr);

  // Reads `source` from its current position to its end; the source stays the
  // caller's. `chunkExists` and `upload` are required; `progress` may be empty.
  StreamingBackupResult processStream(ChunkSource& source, const std::string& filePath, std::int64_t fileSize,
                                      const ChunkExistsCallback& chunkExists, const UploadCallback& upload,
                                      const ProgressCallback& progress);

  const FastCDCEngine& engine() const { return engine_; }

 private:
  FastCDCEngine engine_;
  std::unique_ptr<AesGcmEncryptor> encryptor_;
};

}  // namespace corvane
