#pragma once
// The file manifest: the JSON document of one file backup restore point.
// One compact JSON object with, in this
// order: "version" (1), "backup_set_id", "backup_set_name", "user_id",
// "started_at", "completed_at", "include_paths", "destination_id",
// "destination_path" (text or null) and "files"; each file is {"path",
// "relative_path", "hash", "size", "modified_at", "storage_key" (= hash)}.
// No "type" key: readers take its absence as "file". Times are local ISO-8601
// without a zone designator.
//
// Pure functions; any thread. Memory: the document once.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json_reading.h"

namespace corvane {

struct FileManifestEntry {
  std::string path;          // absolute path at backup time
  std::string relativePath;  // begins with the root's label
  std::string hash;          // chunk id
  std::int64_t size = 0;     // bytes as scanned
  std::string modifiedAt;    // local ISO-8601, three fraction digits
};

struct FileManifestHeader {
  std::string backupSetId;
  std::string backupSetName;
  std::string userId;
  std::string startedAt;
  std::string completedAt;
  std::vector<std::string> includePaths;
  std::string destinationId;
  std::optional<std::string> destinationPath;
};

Json buildFileManifest(const FileManifestHeader& header, const std::vector<FileManifestEntry>& files);

// "users/<userId>/sets/<setId>/manifests/<runStartMs>.json".
std::string manifestKeyFor(const std::string& userId, const std::string& setId, std::int64_t runStartMs);

}  // namespace corvane
