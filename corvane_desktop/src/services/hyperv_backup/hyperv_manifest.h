#pragma once
// The "hyperv" manifest (version 2, hyperv_manifest_version 3) and the two
// loaders that read a set's chain of them on one destination.
//
// Every manifest is self-contained: each disk's "chunk_hashes" is the whole
// disk file as read in that run, so any single manifest restores its disks
// without another entry. "parent_manifest_id" and "chain_index" only record
// the entry's place in its chain. The format is described in
// docs/hyperv-manifest.md.
//
// Plain functions; the loaders block on the destination. Any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "encryption/aes_gcm_encryptor.h"
#include "models/backup_set.h"
#include "services/catalog/file_report.h"
#include "services/catalog/manifest_info.h"
#include "services/hyperv/hyperv_types.h"
#include "services/storage/backup_backend.h"

namespace corvane {

enum class BackupKind { full, incremental };

// "full" or "incremental".
const char* backupKindName(BackupKind kind);
// "BackupKind.full", "BackupKind.incremental".
std::string toString(BackupKind kind);

// The chain entry an incremental run continues.
struct HypervPriorManifest {
  std::string manifestKey;
  std::int64_t chainIndex = 0;
};

// What one run puts into its manifest. `chunkHashes[v][d]` is the chunk list
// of disk d of VM v as read in this run, or absent when the disk was not read
// (its VM failed, or it was never reached): disks are keyed by position, so
// two VMs of one name or two disks of one file name never collide.
struct HypervManifestContent {
  BackupKind kind = BackupKind::full;
  std::optional<HypervPriorManifest> prior;  // incremental only
  std::string setId;
  std::string setName;
  std::string userId;
  std::string startedAt;    // local ISO-8601 with milliseconds
  std::string completedAt;
  std::string destinationId;  // this run's destination
  std::vector<HypervVmInfo> vms;
  std::vector<std::vector<std::optional<std::vector<std::string>>>> chunkHashes;
  // Bytes read of each disk (same shape); absent: the size from detection.
  std::vector<std::vector<std::optional<std::int64_t>>> bytesRead;
  std::vector<FileReport> files;
  // The number the run named its manifest by when it built it (written as
  // "run_number" after "completed_at", point_identity.h); none: not written.
  std::optional<std::int64_t> runNumber = std::nullopt;
};

// The manifest object, keys in their stored order.
nlohmann::ordered_json buildHypervManifest(const HypervManifestContent& content);

// "users/<userId>/sets/<setId>/hyperv/chunks".
std::string hypervStoragePrefix(const std::string& userId, const std::string& setId);

// The newest "hyperv" manifest of the set on this destination, whatever its
// kind. Missing, undecodable, foreign-type and unopenable (encrypted without
// `encryptor`, or failing to open) manifests are passed over; a failed
// listing or fetch, a wrongly typed chain_index, backup_kind or
// reference_checkpoint, or a manifest that is another point's
// (point_identity.h), raises.
std::optional<HypervPriorManifest> loadPriorHypervManifest(BackupBackend& backend, const std::string& userId,
                                                           const std::string& setId, AesGcmEncryptor* encryptor);

// The names the set's "hyperv" manifests on this destination give the VMs
// of `vmIds`, from the newest manifest back (at most kNameLookupManifests
// of them), by id; ids no manifest read lists are left out. Unreadable or
// unopenable manifests are passed over and a failed listing gives nothing:
// never raises.
inline constexpr std::size_t kNameLookupManifests = 30;
std::map<std::string, std::string> knownVmNames(BackupBackend& backend, const std::string& userId,
                                                const std::string& setId, AesGcmEncryptor* encryptor,
                                                const std::vector<std::string>& vmIds);

// The chain from its full to `prior`, full first, walking parent links (at
// most 14 entries). Every broken link raises StateError with its own text.
std::vector<ManifestInfo> loadHypervChain(BackupBackend& backend, const BackupSet& set,
                                          const HypervPriorManifest& prior, AesGcmEncryptor* encryptor);

// The set's "synthetic_full_on_chain_cap": true without type metadata;
// a boolean as itself, a number unless 0, a text unless "false" (any case)
// or "0"; anything else true.
bool syntheticFullEnabled(const BackupSet& set);

}  // namespace corvane
