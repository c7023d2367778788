#pragma once
// FileRestoreRequest: what the Restore page's file selection hands to its
// destination step: the restore point, read in full (its file list read
// with RealRestoreRunner::readFileList), and the marked files in the order
// they were marked (folder nodes never appear here). Plain values; any thread.
#include <vector>

#include "services/catalog/manifest_info.h"
#include "services/restore/file_tree.h"

namespace corvane::ui {

struct FileRestoreRequest {
  ManifestInfo restorePoint;
  std::vector<FileTreeNode> files;
};

}  // namespace corvane::ui
