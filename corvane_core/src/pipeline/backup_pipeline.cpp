/*
 * Cuts the whole input first, then handles the chunks one by one in file order: hash, ask the
 * store, and for a new chunk encode and upload before touching the next.
 */
#include "pipeline/backup_pipeline.h"

#include "common/errors.h"
#include "hashing/content_hasher.h"
#include "pipeline/stored_chunk.h"

namespace corvane {

BackupPipeline::BackupPipeline(std::unique_ptr<AesGcmEncryptor> encryptor, FastCDCConfig config)
    : engine_(config), encryptor_(std::move(encryptor)) {
  // Tests the member, because the parameter has already been moved from.
  if (!encryptor_) throw InvalidArgumentError("encryptor", "Must not be null");
}

BackupResult BackupPipeline::processFile(ByteSpan data, const ChunkExistsCallback& chunkExists,
                                         const ProgressCallback& progress, const UploadCallback& upload) {
  if (!chunkExists) throw InvalidArgumentError("chunkExists", "Must not be null");
  if (!upload) throw InvalidArgumentError("upload", "Must not be null");

  std::vector<Chunk> chunks = engine_.chunk(data);
  const auto total = static_cast<std::int64_t>(chunks.size());
  BackupResult result;
  result.chunkHashes.reserve(chunks.size());
  std::int64_t done = 0;
  for (const Chunk& chunk : chunks) {
    std::string id = hashChunk(chunk.data);
    result.chunkHashes.push_back(id);
    // The pipeline keeps no list of ids itself: a chunk repeated within the data is uploaded again
    // unless the callback reports the earlier upload.
    if (chunkExists(id)) {
      // A chunk the store holds costs only its hash: no compression, no encryption.
      result.dedupedBytes += chunk.length;
    } else {
      Bytes body = encodeStoredChunk(chunk.data, encryptor_.get());
      // Taken before the move, which gives the body away.
      const auto stored = static_cast<std::int64_t>(body.size());
      upload(id, std::move(body));
      result.uploadedBytes += stored;
      ++result.newChunkCount;
    }
    ++done;
    if (progress) progress(done, total);
  }
  result.size = static_cast<std::int64_t>(data.size());
  result.chunkCount = total;
  return result;
}

}  // namespace corvane
