/*
 * Scans the include folders one after another and merges their files into one list whose relative
 * paths start with each root's label. A root that fails does not end the run: its trouble goes to
 * the log and to rootProblems, and the part of the tree that was not fully seen goes into
 * incompletePrefixes. isIncomplete() then tells whether a path lies in such a part, so that its
 * absence from the list can be told apart from a file that is really gone.
 */
#include "services/backup/include_root_scan.h"

#include <algorithm>
#include <iterator>

#include "common/time_format.h"
#include "services/backup/root_labels.h"

namespace corvane {

namespace {

constexpr std::int64_t kScanTickMs = 250;

// The closing slash keeps a match to whole folder names: "docs/" covers "docs/a.txt" but not
// "docs2/a.txt". An empty path stays empty, which isIncomplete() takes as covering every path.
std::string asPrefix(const std::string& relativePath) {
  return relativePath.empty() || relativePath.back() == '/' ? relativePath : relativePath + "/";
}

}  // namespace

bool IncludeRootScan::isIncomplete(const std::string& relativePath) const {
  for (const std::string& prefix : incompletePrefixes) {
    if (prefix.empty() || relativePath.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

IncludeRootScan scanIncludeRoots(const std::vector<std::string>& includePaths,
                                 const std::vector<std::string>& excludePatterns, RunLogger& log,
                                 const std::function<void(const RunnerProgress&)>& onProgress,
                                 const FolderScanOptions& scanOptions,
                                 std::chrono::steady_clock::time_point runStart) {
  IncludeRootScan out;
  const auto scanStart = std::chrono::steady_clock::now();
  std::int64_t lastTickMs = 0;
  const std::vector<std::string> labels = uniqueRootLabels(includePaths);

  auto emitScanTick = [&](std::int64_t files, std::int64_t bytes) {
    const std::int64_t now = millisecondsSince(scanStart);
    // Ticks closer than 250 ms to the last one are dropped; with lastTickMs at 0, the first also
    // waits 250 ms from the scan's start.
    if (now - lastTickMs < kScanTickMs) return;
    lastTickMs = now;
    if (!onProgress) return;
    onProgress(RunnerProgress{.phase = "scanning",
                              .filesProcessed = files,
                              .totalFiles = files,
                              .bytesProcessed = bytes,
                              .totalBytes = bytes,
                              .bytesUploaded = 0,
                              .elapsedMs = millisecondsSince(runStart),
                              .speed = 0,
                              .etaMs = 0,
                              .currentFile = out.files.empty() ? std::string("Scanning files...")
                                                               : out.files.back().relativePath});
  };

  for (std::size_t i = 0; i < includePaths.size(); ++i) {
    const std::string& root = includePaths[i];
    const std::string name = rootFolderName(root);
    const std::string& label = labels[i];
    // An empty label gives an empty prefix, so a failure of that root marks the whole scan
    // incomplete.
    const std::string rootPrefix = label.empty() ? std::string() : label + "/";
    log.phase("scan", {{"root", root}});
    FolderScanResult result;
    try {
      result = scanFolderIsolated(excludePatterns, emitScanTick, root, scanOptions);
    } catch (const std::exception& e) {
      log.error("scan failed for " + root + ": " + e.what());
      out.rootProblems.push_back("Include folder could not be scanned: " + root + ": " + e.what());
      out.incompletePrefixes.push_back(rootPrefix);
      // The exception left no result to merge, so the root adds no files.
      continue;
    }
    // Unlike the exception above, this does not skip the root: the files found before the error
    // are still merged below, and the prefix marks them as a partial list.
    if (result.error) {
      log.error("scan worker error for " + root + ": " + *result.error);
      out.rootProblems.push_back("Include folder was not scanned to its end: " + root + ": " + *result.error);
      out.incompletePrefixes.push_back(rootPrefix);
    }
    if (!result.rootFound) {
      log.error("include folder not found: " + root);
      out.rootProblems.push_back("Include folder not found: " + root);
      out.incompletePrefixes.push_back(rootPrefix);
    }
    for (const std::string& e : result.patternErrors) log.error("exclude pattern ignored (not a valid expression): " + e);
    for (std::size_t k = 0; k < result.unreadableFolders.size(); ++k) {
      FolderScanFolderError folder = result.unreadableFolders[k];
      // Folders get the same relabelling as the files below; otherwise their prefixes would not
      // match the merged paths.
      folder.relativePath = relabelRelativePath(folder.relativePath, name, label);
      // An unreadable root is looked for only in the first entry and is reported as a root
      // problem, not as a skipped folder.
      if (k == 0 && result.rootUnreadable(root)) {
        log.error("include folder cannot be read: " + root + ": " + folder.message);
        out.rootProblems.push_back("Include folder cannot be read: " + root + ": " + folder.message);
        out.incompletePrefixes.push_back(rootPrefix);
        continue;
      }
      log.error("scan skipped folder " + folder.path + ": " + folder.message);
      // Must come before the move on the next line, which gives away the folder's texts.
      out.incompletePrefixes.push_back(asPrefix(folder.relativePath));
      out.skippedFolders.push_back(std::move(folder));
    }
    const bool relabel = !name.empty() && name != label;
    for (ScannedFile& record : result.files) {
      out.totalBytes += record.size;
      if (relabel) record.relativePath = relabelRelativePath(record.relativePath, name, label);
    }
    // The first root's list is taken as it stands: a copy would hold a
    // large tree's records twice at the end of its scan.
    if (out.files.empty()) {
      out.files = std::move(result.files);
    } else {
      out.files.reserve(out.files.size() + result.files.size());
      std::move(result.files.begin(), result.files.end(), std::back_inserter(out.files));
    }
  }
  log.info("scan_complete files=" + std::to_string(out.files.size()) + " bytes=" + std::to_string(out.totalBytes));
  return out;
}

}  // namespace corvane
