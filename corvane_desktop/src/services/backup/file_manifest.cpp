#include "services/backup/file_manifest.h"

#include "services/backup/previous_manifest.h"

namespace corvane {

Json buildFileManifest(const FileManifestHeader& header, const std::vector<FileManifestEntry>& files) {
  Json manifest = Json::object();
  manifest["version"] = 1;
  manifest["backup_set_id"] = header.backupSetId;
  manifest["backup_set_name"] = header.backupSetName;
  manifest["user_id"] = header.userId;
  manifest["started_at"] = header.startedAt;
  manifest["completed_at"] = header.completedAt;
  manifest["include_paths"] = header.includePaths;
  manifest["destination_id"] = header.destinationId;
  manifest["destination_path"] = header.destinationPath ? Json(*header.destinationPath) : Json(nullptr);
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(files.size());
  for (const FileManifestEntry& f : files) {
    Json entry = Json::object();
    entry["path"] = f.path;
    entry["relative_path"] = f.relativePath;
    entry["hash"] = f.hash;
    entry["size"] = f.size;
    entry["modified_at"] = f.modifiedAt;
    entry["storage_key"] = f.hash;
    list.push_back(std::move(entry));
  }
  manifest["files"] = std::move(list);
  return manifest;
}

std::string manifestKeyFor(const std::string& userId, const std::string& setId, std::int64_t runStartMs) {
  return manifestsPrefixFor(userId, setId) + std::to_string(runStartMs) + ".json";
}

}  // namespace corvane
