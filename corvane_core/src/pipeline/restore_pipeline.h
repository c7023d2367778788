#pragma once
// RestorePipeline: joins a file, in memory, from the stored bodies of its
// chunk ids.
//
// For each id in order, restoreFile fetches the stored body through the
// caller's blocking callback and decodes it with decodeStoredChunk (decrypt,
// bounded gunzip, check against the id). A chunk that matches its id in
// neither form fails the whole restore with IntegrityError; errors of the
// fetch callback and of the encryptor pass through unchanged. Nothing is
// returned for a failed restore.
//
// One pipeline serves one thread at a time. Memory: the whole joined file
// plus one stored body and its decoded forms.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "encryption/aes_gcm_encryptor.h"
#include "pipeline/stored_chunk.h"

namespace corvane {

struct RestoreResult {
  Bytes bytes;      // the joined file
  bool ok = false;  // true whenever a result is returned; failures raise
};

class RestorePipeline {
 public:
  // The stored body of one chunk.
  using FetchCallback = std::function<Bytes(const std::string& chunkId)>;

  // The encryptor is required: an empty one is an InvalidArgumentError.
  // `maxChunkSize` bounds what one compressed body may inflate to.
  explicit RestorePipeline(std::unique_ptr<AesGcmEncryptor> encryptor,
                           std::size_t maxChunkSize = kMaxStoredChunkSize);

  RestoreResult restoreFile(const std::vector<std::string>& chunkIds, const FetchCallback& fetch);

 private:
  std::unique_ptr<AesGcmEncryptor> encryptor_;
  std::size_t maxChunkSize_;
};

}  // namespace corvane
