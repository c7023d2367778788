#pragma once
// BmrRestoreRunner: turns one "bmr" restore point back into a
// WindowsImageBackup tree in a folder the user chose (typically the root of
// an external drive), checking every chunk and file, and writes
// RESTORE_INSTRUCTIONS.txt beside it. It does not restore the machine.
//
// Entries are rebuilt one after the other (image_tree_restore.h); an entry
// that is unsafe, has no chunks (unless stored empty), has a count mismatch
// or fails to rebuild is reported failed and the others still run.
// restore() raises a state error before the target folder is created for a
// suspicious storage prefix, an empty target folder or a refused decryption
// plan, raises the cancellation, and ends every other failure in its result.
// Blocking; the decrypt workers decrypt beside the calling thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cancellation.h"
#include "services/catalog/manifest_info.h"
#include "services/wsb/image_tree_restore.h"

namespace corvane {

struct BmrRestoreProgress {
  std::string relativePath;
  std::int64_t fileIndex = 0;
  std::int64_t fileCount = 0;
  std::int64_t chunksDone = 0;
  std::int64_t chunkTotal = 0;
  std::int64_t bytesWritten = 0;
  std::int64_t expectedBytes = 0;
  std::int64_t elapsedMs = 0;
};

struct BmrFileRestoreReport {
  std::string relativePath;
  bool ok = false;
  std::optional<std::string> error;
};

struct BmrRestoreResult {
  bool success = false;
  std::string targetFolder;
  std::optional<std::string> instructionsPath;
  std::vector<BmrFileRestoreReport> files;
  std::int64_t bytesWritten = 0;
  std::string logPath;

  std::int64_t filesSucceeded() const;
  std::int64_t filesFailed() const;
};

class BmrRestoreRunner {
 public:
  // `targetFolder` is a Windows path ("F:\") or a local one; it is mapped
  // through the host's drive map.
  BmrRestoreRunner(ManifestInfo manifest, std::string targetFolder, ImageRestoreOptions options = {});

  BmrRestoreResult restore(const std::optional<CancellationToken>& cancelToken = std::nullopt,
                           const std::function<void(const BmrRestoreProgress&)>& onProgress = {});

  // The instructions text for these values (the file's whole content).
  static std::string instructionsText(const std::string& setName, const std::string& completedAt,
                                      const std::string& computerName, const std::vector<std::string>& criticalVolumes,
                                      const std::string& versionId, const std::vector<std::string>& volumes,
                                      const std::string& now);

 private:
  ManifestInfo manifest_;
  std::string targetFolder_;
  ImageRestoreOptions options_;
};

}  // namespace corvane
