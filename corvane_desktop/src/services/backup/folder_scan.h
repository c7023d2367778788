#pragma once
// scanFolderIsolated: lists every file below one include root of a file
// backup set in a worker thread of its own, which shares nothing with the
// caller and sends what it finds back in batches of 500 files (each batch
// one byte array; a batch of message maps, one per file, is read too), so
// the walk and the status calls stay off the caller's thread.
//
// Relative paths are relative to the folder that contains the root, so they
// begin with the root folder's own name ("/data/Photos" and the file
// "/data/Photos/2020/a.jpg" give "Photos/2020/a.jpg"; the root "/" gives
// "2020/a.jpg" for "/2020/a.jpg"). The set's exclusion patterns are applied to
// file names (ExclusionPatterns).
//
// Besides the files and the error text of the protocol, the result says
// whether the root exists, which folders could not be listed (the root
// itself included) and which patterns could not be compiled: a walk never
// ends silently part-way through.
//
// Blocking; any thread may call it, one worker per call. Never raises for
// what happens inside the worker; only a worker that cannot be started raises.
// Memory: the caller holds the whole list, the worker at most one batch.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/worker.h"
#include "services/backup/scanned_file.h"

namespace corvane {

// The record the scan makes is the one the backup run keeps, so a run takes
// the scan's list as it stands instead of copying it.
using FolderScanFileRecord = ScannedFile;

struct FolderScanFolderError {
  std::string path;
  std::string relativePath;
  std::string message;
};

struct FolderScanResult {
  std::vector<FolderScanFileRecord> files;  // in the order received
  // Set when the scan did not end normally (protocol error texts).
  std::optional<std::string> error;
  // False when the root does not exist or is not a folder.
  bool rootFound = true;
  // Folders that could not be listed and were left out, in walk order; the
  // root itself is first when it could not be listed at all.
  std::vector<FolderScanFolderError> unreadableFolders;
  // "<pattern>: <why>" for patterns that exclude nothing because they are not
  // valid regular expressions.
  std::vector<std::string> patternErrors;

  // True when the root exists but could not be listed.
  bool rootUnreadable(const std::string& root) const;
};

// Called after each batch with the files and bytes received so far.
using FolderScanProgress = std::function<void(std::int64_t files, std::int64_t bytes)>;

// What the worker receives: a copy of the caller's arguments.
struct FolderScanRequest {
  std::string root;
  std::vector<std::string> excludePatterns;
  // Test seam of walkFolderTree.
  std::function<int(const std::string& folder)> injectListFailure;
};

struct FolderScanOptions {
  std::function<int(const std::string& folder)> injectListFailure;
  // Test seam: replaces the worker's body (to make it crash or end early).
  std::function<void(WorkerContext&, const FolderScanRequest&)> workerBody;
};

inline constexpr std::size_t kFolderScanBatchSize = 500;

FolderScanResult scanFolderIsolated(const std::vector<std::string>& excludePatterns,
                                    const FolderScanProgress& onProgress, const std::string& root,
                                    const FolderScanOptions& options = {});

// The worker's body in production.
void folderScanWorkerEntry(WorkerContext& context, const FolderScanRequest& request);

// The relative path of `path` below `root` as the scan forms it.
std::string scanRelativePath(const std::string& root, const std::string& path);

}  // namespace corvane
