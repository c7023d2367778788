#pragma once
// What the Destination step runs on its worker once every check passed:
// the files into one folder, into one ZIP archive, or back beside their
// own include roots (one folder restore per root, within the one
// registered job: the progress counts over all of them, the results are
// merged, and a cancel stops at the root under way).
//
// FileRestoreSeams is the seam over RealRestoreRunner; realFileRestoreSeams
// builds a runner for each call from the settings' storage prefix id and the
// state's backup sets, with the page's key service, and reads from the
// destination the restore point was listed from. Calls block; run them on a
// worker. The plan and the calls are plain values.
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "services/restore/real_restore_runner.h"
#include "ui/screens/restore/restore_original_location.h"

namespace corvane::ui {

struct PageContext;

struct FileRestoreSeams {
  using Restore = std::function<FileRestoreResult(const std::string& folder, const std::vector<FileTreeNode>& files,
                                                  const RestoreProgressCallback& onProgress,
                                                  const CancellationToken& token)>;
  using RestoreToZip = std::function<FileRestoreResult(const std::string& zipPath,
                                                       const std::vector<FileTreeNode>& files,
                                                       const RestoreProgressCallback& onProgress,
                                                       const CancellationToken& token)>;
  Restore restore;
  RestoreToZip restoreToZip;
};

FileRestoreSeams realFileRestoreSeams(PageContext& context, const ManifestInfo& restorePoint);

struct FolderTarget {
  std::string folder;
};
struct ZipTarget {
  std::string path;
};
using FileRestoreTarget = std::variant<OriginalLocationPlan, FolderTarget, ZipTarget>;

// The target path a cancelled or failed run names: the ZIP path, the folder,
// or the folders of the original location joined with "; ".
std::string targetPathText(const FileRestoreTarget& target);

// Runs the restore; raises what the calls raise.
FileRestoreResult runFileRestore(const FileRestoreSeams& calls, const FileRestoreTarget& target,
                                 const std::vector<FileTreeNode>& files, const CancellationToken& token,
                                 const RestoreProgressCallback& onProgress);

}  // namespace corvane::ui
