/*
 * Builds the description of a file restore, which a caller completes and runs. fileRestoreRunSpec
 * fills in the set, the totals and the start notice, and installs two callbacks: one maps a
 * progress report to the job's record, the other turns the outcome into a notice through
 * fileRestoreOutcomeNotice. Neither callback refers back to the arguments, so both stay valid
 * after the point and the file list are gone.
 */
#include "services/orchestration/file_restore_road.h"

#include "services/catalog/restore_point_notes.h"

namespace corvane {

namespace {

std::string filesText(std::int64_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

std::int64_t bytesOfFiles(const std::vector<FileTreeNode>& files) {
  std::int64_t total = 0;
  for (const FileTreeNode& f : files) total += f.size;
  return total;
}

}  // namespace

FileRestoreRunSpec fileRestoreRunSpec(const ManifestInfo& point, const std::vector<FileTreeNode>& files) {
  FileRestoreRunSpec spec;
  spec.setId = point.backupSetId;
  // An empty name on the point falls back to the name in the backup set it carries.
  spec.setName = point.backupSetName.empty() ? point.backupSet.name() : point.backupSetName;
  spec.totalBytes = bytesOfFiles(files);
  spec.itemCount = static_cast<std::int64_t>(files.size());
  spec.progressUpdate = [](const RestoreProgress& p) {
    return RestoreProgressUpdate{.currentItem = p.currentFile,
                                 .bytesDownloaded = p.bytesDone,
                                 .bytesTotal = p.totalBytes,
                                 .itemsDone = p.filesDone,
                                 .itemsTotal = p.totalFiles,
                                 .transferRateBps = p.speed};
  };
  spec.startNotice = RestoreNotice{"Restore Started", filesText(spec.itemCount)};
  // A point of a backup that failed says, once restored, what it lacks.
  spec.outcomeNotice = [lacks = restorePointLacksText(point)](const FileRestoreRunSpec::Outcome& o) {
    std::optional<RestoreNotice> notice = fileRestoreOutcomeNotice(o);
    // A finished restore gets the addition even when it had errors; a cancelled or failed one
    // keeps its notice as it is.
    if (notice && o.end == RestoreRunEnd::finished && !lacks.empty()) notice->body += " — " + lacks;
    return notice;
  };
  return spec;
}

std::optional<RestoreNotice> fileRestoreOutcomeNotice(const FileRestoreRunSpec::Outcome& o) {
  switch (o.end) {
    case RestoreRunEnd::finished:
      // The finished case reads o.result unchecked, so an outcome with this end must carry a
      // result.
      return RestoreNotice{o.result->success ? "Restore Completed" : "Restore Finished with Errors",
                           filesText(o.result->filesRestored) + " restored to " + o.result->targetPath};
    case RestoreRunEnd::cancelled:
      // A cancel before the first progress report leaves lastProgress empty, which is told as "0
      // files".
      return RestoreNotice{"Restore Cancelled", filesText(o.lastProgress ? o.lastProgress->filesDone : 0) +
                                                    " restored before cancel"};
    case RestoreRunEnd::failed: return RestoreNotice{"Restore Failed", o.error};
  }
  return std::nullopt;
}

}  // namespace corvane
