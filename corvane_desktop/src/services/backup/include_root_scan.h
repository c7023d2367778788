#pragma once
// The scan phase of a file backup run: every include root of the set, one
// after the other, each in its own folder scan worker, gathered into the
// run's list of files with unique root labels (root_labels.h).
//
// What did not scan cleanly is collected rather than lost: roots that do not
// exist or cannot be listed, roots whose scan ended with an error, sub-folders
// that could not be listed, and patterns that could not be compiled, each
// logged. The relative paths below roots and folders that were not fully
// read are kept as "incomplete prefixes", so that their files of the previous
// run are not taken for deleted.
//
// Blocking; runs on the caller's thread (the worker does the walking). Scan
// progress is reported at most every 250 ms, its elapsed time counted from
// `runStart` (the run's start, so it never runs backwards into the next phase).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/run_log.h"
#include "services/backup/backup_file_dispatch.h"
#include "services/backup/folder_scan.h"
#include "services/catalog/runner_progress.h"

namespace corvane {

struct IncludeRootScan {
  std::vector<ScannedFile> files;
  std::int64_t totalBytes = 0;
  // One text per root that does not exist, cannot be listed or did not scan
  // to its end: the run is not a success.
  std::vector<std::string> rootProblems;
  // Sub-folders left out (relative paths with the root's label).
  std::vector<FolderScanFolderError> skippedFolders;
  // Relative-path prefixes ("Photos/locked/") whose previous files were not
  // looked at in this run.
  std::vector<std::string> incompletePrefixes;

  bool isIncomplete(const std::string& relativePath) const;
};

IncludeRootScan scanIncludeRoots(const std::vector<std::string>& includePaths,
                                 const std::vector<std::string>& excludePatterns, RunLogger& log,
                                 const std::function<void(const RunnerProgress&)>& onProgress,
                                 const FolderScanOptions& scanOptions,
                                 std::chrono::steady_clock::time_point runStart);

}  // namespace corvane
