#pragma once
// ManifestInfo: one restore point of any backup type, as the restore pages,
// the command-line tool and the restore runners read it, with the counts
// they show. Plain immutable value (build it with designated initializers,
// giving every field but destinationIndex where the creator does not know
// it); any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/backup_set.h"
#include "models/iso_time.h"
#include "models/json_reading.h"

namespace corvane {

struct ManifestInfo {
  std::string key;  // store key of the manifest
  // "file", "hyperv", "sql", "sysstate" or "bmr"; the creator fills in its
  // default when the manifest has none.
  std::string type;
  std::string backupSetId;    // manifest key backup_set_id
  std::string backupSetName;  // manifest key backup_set_name
  // Manifest key destination_id, else the id of the set's first destination.
  std::string destinationId;
  // Display name of the destination it was read from; empty when unknown.
  std::string destination;
  BackupSet backupSet;
  IsoTime startedAt;
  IsoTime completedAt;
  std::vector<Json> files;  // manifest key files; empty when absent
  std::vector<std::string> includePaths;
  std::optional<std::string> storagePrefix;
  // The whole manifest, already unwrapped from its encryption envelope.
  Json manifest;
  // Index, in backupSet's destinations, of the destination the restore
  // point was read from; a restore reads it from there. Absent where the
  // creator does not know it.
  std::optional<std::size_t> destinationIndex = std::nullopt;

  bool isHyperv() const { return type == "hyperv"; }
  bool isSql() const { return type == "sql"; }
  bool isSysstate() const { return type == "sysstate"; }
  bool isBmr() const { return type == "bmr"; }

  // Items of the restore point, by type: disks of every VM ("hyperv"), the
  // chunk counts of the databases ("sql"), the manifest's files
  // ("sysstate", "bmr"), else the entries of `files`.
  std::int64_t fileCount() const;
  // Bytes, by type: size_bytes of every disk of every VM, of the databases,
  // of the manifest's files; else the sum of size over `files`. Numbers are
  // taken as integers; missing or null ones count 0.
  std::int64_t totalBytes() const;
};

}  // namespace corvane
