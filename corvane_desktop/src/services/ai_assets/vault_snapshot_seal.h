#pragma once
// The seal a backup keeps with an AI-asset snapshot in the vault, so that a
// restore can tell it is bringing back the snapshot it asked for, whole and
// in its order, whatever the account backend answers.
//
// The backend keeps the snapshot's record: its chunk list, size, version
// label and metadata. Each chunk is checked against its id when it is
// downloaded, but the list itself is the backend's word: it could name an
// older snapshot's chunks under a newer snapshot's id, swap two chunks, or
// repeat one genuine chunk until the disk fills. So the backup adds two
// HMAC-SHA256 seals to the record's metadata, under a key derived from the
// device key (the backend never holds it, so it cannot make a reordered or
// foreign list match):
//
//   "chunk_list_seal": over the asset id, the version label and every chunk
//     id in order; checked before anything is downloaded (each chunk is
//     then checked against its id, so a sealed list downloads no more than
//     the file stored).
//   "content_seal": over the asset id, the version label, the index name and
//     the SHA-256 of the whole file; checked against the joined plaintext
//     before the restored file exists.
//
//   "count_seal" (seal version 2): over the asset id, the version label, the
//     vectors the snapshot holds ("vector_count"), the vectors the index
//     counted ("index_vector_count", "" when unknown) and whether the backup
//     found it short ("incomplete"); checked against the record's own fields
//     before anything is downloaded, so a record served without its
//     incomplete mark, or with other counts, is refused instead of restored
//     as a whole snapshot.
//
// All are 64 lowercase hex digits; "seal_version" is 2 (1 before the count
// seal). A record without seals (stored before them) is restored with the
// checks it has, unless this machine kept the seals of that snapshot
// (vault_seal_book.h) or the file's own manifest line says its record was
// sealed ("record_seal_version", inside the encrypted file, which the backend
// can neither read nor change; 2 when the record carries the count seal too).
//
// Pure functions and a small holder of the derived key; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "models/json_reading.h"

namespace corvane {

inline constexpr const char* kChunkListSealKey = "chunk_list_seal";
inline constexpr const char* kContentSealKey = "content_seal";
inline constexpr const char* kCountSealKey = "count_seal";
inline constexpr const char* kSealVersionKey = "seal_version";
// The seal version of records with all three seals.
inline constexpr int kCountSealVersion = 2;

// The counts a count seal covers, as a record's metadata states them
// ("vector_count", "index_vector_count" as integers, "" when absent or not
// one; "incomplete" true or not).
struct SealedCounts {
  std::string vectorCount;
  std::string indexVectorCount;
  bool incomplete = false;
  static SealedCounts of(const Json& metadata);
};
// In the snapshot file's manifest line: the version of the seals the backup
// that wrote the file keeps in its vault record.
inline constexpr const char* kRecordSealVersionKey = "record_seal_version";

class VaultSnapshotSealer {
 public:
  // Raises InvalidArgumentError for a key that is not 32 bytes.
  explicit VaultSnapshotSealer(ByteSpan deviceKey);
  ~VaultSnapshotSealer();
  VaultSnapshotSealer(const VaultSnapshotSealer&) = delete;
  VaultSnapshotSealer& operator=(const VaultSnapshotSealer&) = delete;

  std::string chunkListSeal(const std::string& assetId, const std::string& versionLabel,
                            const std::vector<std::string>& chunkIds) const;
  std::string contentSeal(const std::string& assetId, const std::string& versionLabel, const std::string& indexName,
                          const std::string& contentSha256Hex) const;
  std::string countSeal(const std::string& assetId, const std::string& versionLabel, const SealedCounts& counts) const;

  // Constant-time comparison of two seals' texts.
  static bool sameSeal(const std::string& a, const std::string& b);

 private:
  std::string seal(const std::string& label, const std::vector<std::string>& fields) const;
  Bytes key_;
};

}  // namespace corvane
