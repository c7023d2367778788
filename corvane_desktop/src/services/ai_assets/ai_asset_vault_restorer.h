#pragma once
// AiAssetVaultRestorer: one stored snapshot of an AI asset brought back from
// the account's vault into a local file. The snapshot's chunk list is read
// from the account, every download address is asked first (200 ids per
// request) so that a vault missing chunks is refused before any download,
// then the chunks are fetched, decrypted under the device key, expanded and
// checked against their ids one at a time and appended to a temporary file
// beside the output, which replaces the output only once it is complete and
// synced. A failed restore leaves no output file. The file holds data in
// clear and is created with mode 0600.
//
// The restore is whole or fails: the chunk list must have as many entries
// as the record's "chunk_count" (top level, or in its metadata, where the
// command line's backup records it), checked before any download, and the
// joined bytes must be the record's "size_bytes" long, checked before the
// output file is made (and the download stops once they pass it). A record
// that keeps its size in its metadata ("size_bytes", written by backups
// since the size could be 0) must agree with itself, and its size is taken
// as stated, 0 included; in an older record a size or chunk count of 0 means
// not recorded, and one without them is restored unchecked. When the
// metadata records a "vector_count", the file must hold that many vector
// lines, else it is removed and the restore fails.
//
// A record sealed by its backup (vault_snapshot_seal.h) must match: its
// chunk list, before anything is downloaded, and the joined plaintext,
// before the output file exists; either mismatch fails the restore with
// nothing written. A record's count seal must match its vector counts and
// its incomplete mark, before any download: a short snapshot's record
// served without its mark is refused, never restored as whole. A snapshot
// this machine stored is known by the seals it
// kept (vault_seal_book.h): its record must carry exactly those, else the
// restore is refused before anything is asked or downloaded (a backend that
// strips the seals cannot make the record pass for one stored before them).
// A snapshot file whose manifest line says its record was sealed
// ("record_seal_version", written inside the encrypted file, where the
// backend cannot take it out) is refused when its record carries no seals
// (or, at version 2, no count seal). Whatever the record, the chunk list must fit its size
// (no more entries than chunks of at least 2 KiB make, no fewer than chunks
// of at most 64 KiB make), and the file's manifest line must name the
// snapshot time (the record's "version_label") and index ("index_name") of
// the record asked for.
//
// A chunk whose id carries the tag of a key this machine does not hold
// (vault_chunk_id.h) is refused before anything is downloaded, and a chunk
// that opens under none of its keys fails the restore with
// undecryptableChunkMessage.
// Cancellation (setCancel): looked at before each request and after each
// chunk; a cancelled restore raises BackupCancelledException and leaves no
// output file.
//
// Memory: one chunk and the chunk list. One thread at a time; blocking.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include <string>

#include "api/backup_api_client.h"
#include "common/bytes.h"
#include "encryption/aes_gcm_encryptor.h"
#include "net/http_transport.h"
#include "runtime/cancellation.h"
#include "services/ai_assets/vault_seal_book.h"
#include "services/ai_assets/vault_snapshot_seal.h"
#include "services/ai_assets/device_key_ring.h"

namespace corvane {

struct AiAssetVaultRestoreResult {
  std::string outputPath;
  std::int64_t chunkCount = 0;        // entries of the snapshot's chunk list
  std::int64_t bytesTransferred = 0;  // length of the file written
  bool integrityVerified = true;      // every chunk matched its id (else the restore failed)
  Json metadata = Json::object();     // the snapshot record's metadata ("incomplete", "vector_count", ...)
};

class AiAssetVaultRestorer {
 public:
  using Progress = std::function<void(std::int64_t chunksDone, std::int64_t chunksTotal)>;

  // A key that is not 32 bytes raises "Key must be 32 bytes (256 bits)".
  // `seals`: this machine's book of the seals of the snapshots it stored;
  // without one, only what the record carries is checked.
  AiAssetVaultRestorer(BackupApiClient& api, ByteSpan deviceKey, std::shared_ptr<HttpTransport> transport = nullptr,
                       VaultSealBook* seals = nullptr);
  // Chunks stored under any key of the ring (tagged with it, or untagged
  // and opened by it) are restored: a snapshot stored before a new sign-in.
  AiAssetVaultRestorer(BackupApiClient& api, const DeviceKeyRing& keys,
                       std::shared_ptr<HttpTransport> transport = nullptr, VaultSealBook* seals = nullptr);

  // `outputPath`'s folder must exist; a missing one fails the restore.
  AiAssetVaultRestoreResult restore(const std::string& assetId, const std::string& outputPath,
                                    const std::string& snapshotId, const Progress& progress = nullptr);

  void setCancel(std::optional<CancellationToken> cancel) { cancel_ = std::move(cancel); }

 private:
  BackupApiClient& api_;
  std::unique_ptr<AesGcmEncryptor> encryptor_;
  // True when the seal check `matches` holds under one of the ring's keys.
  bool sealedByAnyKey(const std::function<bool(const VaultSnapshotSealer&)>& matches) const;
  // One sealer per key of the ring: a snapshot was sealed under the key
  // that was current when it was stored.
  std::vector<std::unique_ptr<VaultSnapshotSealer>> sealers_;
  std::set<std::string> keyTags_;
  std::shared_ptr<HttpTransport> transport_;
  VaultSealBook* seals_;
  std::optional<CancellationToken> cancel_;
};

// Downloads `chunkIds` in order from their addresses and writes the joined,
// verified plaintext to `outputPath` (temporary file, sync, rename; mode
// 0600). Shared by the vault restorer and the directive restores. Returns
// the bytes written. `replaceExisting` false: an existing file at the output
// path fails the restore instead of being replaced. `shortWording`: a failed
// download reads "Chunk download failed (<status>) for <id>" (the directive
// restores' wording) instead of "(status <status>) for hash <id>". A chunk
// id may carry a key tag; the plaintext is checked against its content id. A
// body that does not decrypt raises StateError with the "could not be
// decrypted" message above. `expectedBytes`: the joined plaintext must be
// exactly this long, else StateError and no output file. `beforeKeep` is
// given the lowercase hex SHA-256 of the joined plaintext before the output
// file takes its name; an error it raises leaves no output file.
std::int64_t restoreChunksToFile(HttpTransport& transport, AesGcmEncryptor& encryptor,
                                 const std::vector<std::string>& chunkIds,
                                 const std::function<std::optional<std::string>(const std::string&)>& urlFor,
                                 const std::string& outputPath, bool replaceExisting,
                                 const std::function<void(std::int64_t)>& afterChunk = nullptr,
                                 bool shortWording = false, std::optional<std::int64_t> expectedBytes = std::nullopt,
                                 const std::function<void(const std::string& sha256Hex)>& beforeKeep = nullptr);

}  // namespace corvane
