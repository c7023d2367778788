#pragma once
// The "sql" manifest (version 1) a SQL Server backup run stores last on each
// destination, and what the runner reads back of earlier ones: the LSNs of
// every database backup the destination holds, so a differential or log is
// only stored where it extends a restorable chain.
//
// Beyond the keys every reader relies on (name, backup_type, size_bytes,
// chunk_hashes, chunk_count), each database element carries the backup's
// msdb record as decimal strings: first_lsn, last_lsn, checkpoint_lsn,
// database_backup_lsn, differential_base_lsn (when any), the recovery forks
// first_recovery_fork_guid and last_recovery_fork_guid with fork_point_lsn
// (when they differ), and backup_finish_date with time_zone (15-minute units east of UTC).
// Pure functions, except readSqlHistory, which reads the destination.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/keys/manifest_key_names.h"
#include "encryption/aes_gcm_encryptor.h"
#include "runtime/run_log.h"
#include "services/catalog/run_completeness.h"
#include "services/sql/sql_backup_chain.h"
#include "services/storage/backup_backend.h"

namespace corvane {

struct SqlManifestDatabase {
  std::string name;
  std::string backupType;  // as stored: "full", "differential" or "log"
  std::int64_t sizeBytes = 0;
  std::vector<std::string> chunkHashes;
  std::optional<SqlBackupLsns> lsns;
  std::string finishDate;  // msdb's backup_finish_date, "YYYY-MM-DDThh:mm:ss.mmm"
  std::optional<int> timeZone;
};

struct SqlManifestHeader {
  std::string backupSetId;
  std::string backupSetName;
  std::string userId;
  std::string startedAt;
  std::string completedAt;
  std::string destinationId;
  std::string instanceName;
  std::string connectionTarget;
  std::string authMode;
  // Whether the run stored every database it was asked to
  // (run_completeness.h); written after "instance".
  std::optional<RunCompleteness> run = std::nullopt;
  // The number the run named its manifest by when it built it (written as
  // "run_number" after "completed_at", point_identity.h); none: not written.
  std::optional<std::int64_t> runNumber = std::nullopt;
};

nlohmann::ordered_json buildSqlManifest(const SqlManifestHeader& header, const std::vector<SqlManifestDatabase>& dbs);

struct SqlStoredHistory {
  // Database name -> the backups of it that this destination's readable
  // "sql" manifests hold.
  std::map<std::string, std::vector<SqlBackupLsns>> byDatabase;
  std::optional<std::string> newestKey;
  bool newestEncrypted = false;
  ManifestKeyNames newestKeyNames;  // the key names beside the newest one's encrypted body
  int unreadable = 0;  // manifests that could not be read (locked, damaged)
};

// Reads every manifest of the set on the destination (decrypting with
// `encryptor` when given); a manifest that cannot be read is logged and
// counted; a listing that fails raises (BackupBackend::listWhole).
// With `isStored`, a backup listing a chunk it denies is marked damaged.
SqlStoredHistory readSqlHistory(BackupBackend& backend, const std::string& userId, const std::string& setId,
                                AesGcmEncryptor* encryptor, RunLogger& log,
                                const std::function<bool(const std::string&)>& isStored = {});

}  // namespace corvane
