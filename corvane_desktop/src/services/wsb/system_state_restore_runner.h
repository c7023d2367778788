#pragma once
// SystemStateRestoreRunner: restores this machine's System State from one
// "sysstate" restore point. The stored WindowsImageBackup tree is rebuilt in
// a private staging folder on the system drive
// ("<drive>\Corvane\sysstate-restore\<set>-<ms>"), with the checks of the image restore; only
// when every file is rebuilt is the tree moved to the drive's root (wbadmin
// finds a tree only there; the folder keeps its private permissions) and
// "wbadmin start systemstaterecovery -version:<id> -backupTarget:<drive>
// -machine:<computer> -quiet" run. The result asks for a reboot; the runner
// never reboots.
//
// Refusals raised before anything is created or downloaded: a suspicious
// storage prefix, a refused decryption plan, a missing or malformed version
// identifier, a restore point of another computer, and a WindowsImageBackup
// folder already at the drive's root (once the leftovers of earlier
// restores are removed: staging_leftovers.h). Any other failure (an unsafe
// entry, a missing or altered chunk, wbadmin failing) ends the whole restore
// in a result with the staging folder kept for diagnosis until the next
// restore, the tree back inside it, and no reboot; the cancellation is
// raised after the same clean-up. On success the tree and the staging
// folder are removed.
//
// Blocking; the decrypt workers decrypt beside the calling thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "runtime/cancellation.h"
#include "services/catalog/manifest_info.h"
#include "services/wsb/image_tree_restore.h"

namespace corvane {

struct SystemStateRestoreProgress {
  std::string phase;         // "reassembling" or "wbadmin"
  std::string relativePath;  // or "wbadmin start systemstaterecovery"
  std::int64_t chunksDone = 0;
  std::int64_t chunkTotal = 0;
};

struct SystemStateRestoreResult {
  bool success = false;
  std::int64_t filesRestored = 0;
  std::string stagingPath;  // empty only when the restore failed before it was built
  bool rebootRequired = false;
  std::string logPath;
  std::optional<std::string> error;
};

class SystemStateRestoreRunner {
 public:
  explicit SystemStateRestoreRunner(ManifestInfo manifest, ImageRestoreOptions options = {});

  SystemStateRestoreResult restore(const std::optional<CancellationToken>& cancelToken = std::nullopt,
                                   const std::function<void(const SystemStateRestoreProgress&)>& onProgress = {});

 private:
  ManifestInfo manifest_;
  ImageRestoreOptions options_;
};

}  // namespace corvane
