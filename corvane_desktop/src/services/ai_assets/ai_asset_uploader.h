#pragma once
// AiAssetUploader: one local file (an index snapshot) into the account's
// vault as a backup job of the account backend. The file is cut into
// content-defined chunks (2 KiB / 8 KiB / 64 KiB), each chunk named by the
// SHA-256 of its plaintext and stored gzip-if-smaller, then encrypted under
// the device key. Chunks are known to the vault by ids that carry this
// device's key tag (vault_chunk_id.h), so the vault's "existing_chunks" can
// only name chunks this device's key stored: a chunk another device of the
// account stored under its own key is uploaded again, under this key.
//
// The file is read twice and never held whole: a first pass names every
// chunk and hashes the file, so backup-init can list the chunk ids and hand
// out one upload address per chunk the vault lacks; a second pass encodes
// and uploads the new chunks one at a time (a chunk that changed between the
// passes fails the upload). A new chunk without an upload address fails the
// upload; after the upload every distinct chunk is asked back with
// chunk_urls and a chunk without an address fails it too, before
// backup-complete, so no snapshot is ever recorded over an incomplete vault.
// Memory: the file's bytes are never held (one 4 MiB read block and one
// chunk at a time); what grows with the file is its chunk list and the
// upload addresses backup-init returns in one reply for every new chunk
// (together about 2 KB per 8 KiB chunk at the peak, while that reply is
// read).
//
// Cancellation: the token set with setCancel is looked at before each
// request and each chunk; a cancelled upload raises BackupCancelledException
// and sends no backup-complete (the chunks already sent stay in the vault).
//
// One thread at a time; blocking.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/backup_api_client.h"
#include "common/bytes.h"
#include "encryption/aes_gcm_encryptor.h"
#include "net/http_transport.h"
#include "runtime/cancellation.h"

namespace corvane {

struct AiAssetUploadResult {
  std::string jobId;
  std::vector<std::string> chunkHashes;  // vault ids, file order, repeats included
  std::int64_t sizeBytes = 0;            // the file's length
  std::int64_t uploadSizeBytes = 0;      // encrypted lengths of the chunks sent
  std::int64_t dedupSavingsBytes = 0;    // plaintext lengths of chunks not sent
  std::int64_t chunkCount = 0;
  std::int64_t newChunkCount = 0;
  std::string fileSha256;                // lowercase hex SHA-256 of the whole file as uploaded
};

class AiAssetUploader {
 public:
  using Progress = std::function<void(std::int64_t chunksDone, std::int64_t chunksTotal)>;

  // A key that is not 32 bytes raises "Key must be 32 bytes (256 bits)".
  static std::unique_ptr<AiAssetUploader> withKey(BackupApiClient& api, const std::string& deviceId, ByteSpan deviceKey,
                                                  std::shared_ptr<HttpTransport> transport = nullptr);

  AiAssetUploadResult uploadFile(const std::string& localPath, const Progress& progress, const std::string& vaultPath);

  void setCancel(std::optional<CancellationToken> cancel) { cancel_ = std::move(cancel); }

 private:
  AiAssetUploader(BackupApiClient& api, std::string deviceId, std::unique_ptr<AesGcmEncryptor> encryptor,
                  std::string keyTag, std::shared_ptr<HttpTransport> transport);

  BackupApiClient& api_;
  std::string deviceId_;
  std::unique_ptr<AesGcmEncryptor> encryptor_;
  std::string keyTag_;
  std::shared_ptr<HttpTransport> transport_;
  std::optional<CancellationToken> cancel_;
};

}  // namespace corvane
