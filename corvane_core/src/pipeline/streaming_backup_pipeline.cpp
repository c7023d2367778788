/*
 * Runs one loop that cuts, names, checks and, if needed, encodes and uploads a chunk before the
 * next is pulled. Counters gather in a local result, so a caller sees them only when the whole
 * stream succeeds. Chunks already uploaded before an error stay with the caller's store.
 */
#include "pipeline/streaming_backup_pipeline.h"

#include "common/errors.h"
#include "hashing/content_hasher.h"
#include "pipeline/stored_chunk.h"

namespace corvane {

StreamingBackupPipeline::StreamingBackupPipeline(FastCDCConfig config, std::unique_ptr<AesGcmEncryptor> encryptor)
    : engine_(config), encryptor_(std::move(encryptor)) {}

StreamingBackupResult StreamingBackupPipeline::processStream(ChunkSource& source, const std::string& filePath,
                                                             std::int64_t fileSize,
                                                             const ChunkExistsCallback& chunkExists,
                                                             const UploadCallback& upload,
                                                             const ProgressCallback& progress) {
  if (!chunkExists) throw InvalidArgumentError("chunkExists", "Must not be null");
  if (!upload) throw InvalidArgumentError("upload", "Must not be null");

  StreamingBackupResult result;
  result.filePath = filePath;
  std::int64_t bytesDone = 0;
  // The stream is pulled one chunk at a time and lives only in this frame, so
  // an error leaves the loop and no further read is ever made.
  ChunkStream chunks = engine_.chunkStream(source);
  while (std::optional<Chunk> chunk = chunks.next()) {
    std::string id = hashChunk(chunk->data);
    result.chunkHashes.push_back(id);
    // A chunk repeated within one stream is saved only if this callback already reports the
    // earlier upload; the pipeline keeps no list of its own.
    if (chunkExists(id)) {
      result.dedupSavedBytes += chunk->length;
      ++result.dedupedChunkCount;
    } else {
      Bytes body = encodeStoredChunk(chunk->data, encryptor_.get());
      // The size is taken before the move, since body's content is unspecified afterwards.
      const auto stored = static_cast<std::int64_t>(body.size());
      upload(id, std::move(body));
      result.uploadedBytes += stored;
      ++result.newChunkCount;
    }
    // Counts plaintext for new and known chunks alike, so progress does not depend on compression
    // or deduplication.
    bytesDone += chunk->length;
    if (progress) progress(bytesDone, fileSize);
  }
  result.originalSize = fileSize;
  result.chunkCount = static_cast<std::int64_t>(result.chunkHashes.size());
  return result;
}

}  // namespace corvane
