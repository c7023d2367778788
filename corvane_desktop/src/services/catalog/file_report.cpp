/*
 * Turns an item's outcome into text in two forms, the short word and the qualified enumerator
 * name, and builds one item's JSON object from its fields and the short word.
 */
#include "services/catalog/file_report.h"

namespace corvane {

const char* fileStatusReportText(FileStatus status) {
  switch (status) {
    case FileStatus::newFile:
      return "new";
    case FileStatus::modified:
      return "modified";
    case FileStatus::unchanged:
      return "unchanged";
    case FileStatus::deleted:
      return "deleted";
    case FileStatus::moved:
      return "moved";
    case FileStatus::skipped:
      return "skipped";
    case FileStatus::failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators, such as a cast integer, which then reads as a
  // failure.
  return "failed";
}

std::string fileStatusName(FileStatus status) {
  switch (status) {
    case FileStatus::newFile:
      return "FileStatus.newFile";
    case FileStatus::modified:
      return "FileStatus.modified";
    case FileStatus::unchanged:
      return "FileStatus.unchanged";
    case FileStatus::deleted:
      return "FileStatus.deleted";
    case FileStatus::moved:
      return "FileStatus.moved";
    case FileStatus::skipped:
      return "FileStatus.skipped";
    case FileStatus::failed:
      return "FileStatus.failed";
  }
  return "FileStatus.failed";
}

Json FileReport::toReportJson() const {
  Json json = Json::object();
  json["path"] = path;
  json["size"] = size;
  json["status"] = fileStatusReportText(status);
  json["modified_at"] = modifiedAt.toIsoString();
  // The key is written even without a hash, so each object has the same five keys.
  json["hash"] = hash ? Json(*hash) : Json(nullptr);
  return json;
}

}  // namespace corvane
