/*
 * Appends each decoded chunk to one growing buffer in list order, so an exception on the way
 * discards the partial file with the local result.
 */
#include "pipeline/restore_pipeline.h"

#include "common/errors.h"

namespace corvane {

RestorePipeline::RestorePipeline(std::unique_ptr<AesGcmEncryptor> encryptor, std::size_t maxChunkSize)
    : encryptor_(std::move(encryptor)), maxChunkSize_(maxChunkSize) {
  if (!encryptor_) throw InvalidArgumentError("encryptor", "Must not be null");
}

RestoreResult RestorePipeline::restoreFile(const std::vector<std::string>& chunkIds, const FetchCallback& fetch) {
  // Checked before the loop, so an empty callback is refused even when the id list is empty.
  if (!fetch) throw InvalidArgumentError("fetch", "Must not be null");
  RestoreResult result;
  for (const std::string& id : chunkIds) {
    Bytes body = fetch(id);
    Bytes chunk = decodeStoredChunk(body, id, encryptor_.get(), maxChunkSize_);
    result.bytes.insert(result.bytes.end(), chunk.begin(), chunk.end());
  }
  result.ok = true;
  return result;
}

}  // namespace corvane
