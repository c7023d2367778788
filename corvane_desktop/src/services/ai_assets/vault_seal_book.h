#pragma once
// This machine's own copy of the seals of every AI-asset snapshot it stored
// in the vault (vault_snapshot_seal.h).
//
// The seals travel in the snapshot's record, which the account backend
// keeps, and a record stored before the seals existed carries none: a
// backend that stripped a record of its seals would make it pass for such
// an old record, restored with fewer checks. So the backup also keeps the
// seals here, and a restore of a snapshot this machine stored compares the
// record with them before anything is downloaded: a record that lacks them,
// or carries others, is refused.
//
// One row per snapshot in the machine database's settings, beside the
// machine's other records (the database lies in the owner-only machine
// folder): key "vault_snapshot_seals:<snapshot id>", value
// {"asset_id", "chunk_list_seal", "content_seal", "count_seal",
// "seal_version"} ("count_seal" in rows of seal version 2). Signing
// out removes the sign-in's settings only, so the rows are kept across
// sign-ins. A row grows the database by about 250 bytes per snapshot.
//
// Blocking; any thread (each call is one database statement).

#include <optional>
#include <string>

namespace corvane {

class LocalDb;

struct KeptVaultSeals {
  std::string assetId;
  std::string chunkListSeal;
  std::string contentSeal;
  std::string countSeal;  // "" in rows kept before the count seal
  int sealVersion = 1;
  bool operator==(const KeptVaultSeals&) const = default;
};

class VaultSealBook {
 public:
  explicit VaultSealBook(LocalDb& db) : db_(db) {}

  // Keeps the seals of a snapshot this machine just recorded. A row already
  // kept under that snapshot id is never replaced: when it holds other seals
  // (the account named an earlier snapshot's id for this one), StateError,
  // and the earlier snapshot keeps its seals; the same seals again are kept
  // as they are. Raises what the database raises.
  void keep(const std::string& snapshotId, const KeptVaultSeals& seals);

  // The seals this machine kept for the snapshot; nothing when it stored no
  // such snapshot. A row that cannot be read raises StateError: the machine
  // stored the snapshot, and cannot say which seals it carried.
  std::optional<KeptVaultSeals> find(const std::string& snapshotId);

  static std::string keyFor(const std::string& snapshotId);

 private:
  LocalDb& db_;
};

}  // namespace corvane
