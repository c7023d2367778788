/*
 * Every figure here is worked out afresh from the files list on each call, so none depends on
 * filesProcessed or bytesUploaded, and an empty list gives zeros.
 */
#include "services/catalog/runner_result.h"

namespace corvane {

std::int64_t RunnerResult::count(FileStatus status) const {
  std::int64_t n = 0;
  for (const FileReport& file : files) n += file.status == status ? 1 : 0;
  return n;
}

Json RunnerResult::counts() const {
  Json json = Json::object();
  // Each status makes its own pass over files.
  for (FileStatus status : kFileStatuses) json[fileStatusReportText(status)] = count(status);
  json["total"] = static_cast<std::int64_t>(files.size());
  return json;
}

std::int64_t RunnerResult::totalBytes() const {
  std::int64_t total = 0;
  for (const FileReport& file : files) {
    if (file.status != FileStatus::deleted) total += file.size;
  }
  return total;
}

}  // namespace corvane
