/*
 * Ends an image restore early when its backend can't be opened, its storage prefix is refused or
 * its chunks can't be decrypted. The prefix and decryption checks share one helper that logs,
 * closes the log and raises StateError, while the backend opener only closes the log and rethrows.
 * When a check passes, the log stays open for the caller.
 */
#include "services/wsb/image_restore_refusals.h"

#include <string>

#include "common/errors.h"
#include "runtime/run_log.h"
#include "services/keys/encryption_key_service.h"

namespace corvane {

namespace {

// Logs before closing, since a closed log drops later lines. It never returns, so callers need no
// return after it.
[[noreturn]] void refuseImageRestore(RunLogger& log, const std::string& logLine, const std::string& message) {
  log.error(logLine);
  log.close();
  throw StateError(message);
}

}  // namespace

std::shared_ptr<BackupBackend> openImageRestoreBackend(const ManifestInfo& restorePoint,
                                                       const ImageRestoreOptions& options, RunLogger& log) {
  try {
    return restoreBackendFor(restorePoint, options);
  } catch (...) {
    log.close();
    throw;
  }
}

void refuseUnsafeStoragePrefix(const ManifestInfo& restorePoint, RunLogger& log) {
  // A manifest without a prefix is checked as the empty string, which is accepted.
  const std::string prefix = restorePoint.storagePrefix.value_or("");
  if (isSafeStoragePrefix(prefix)) return;
  refuseImageRestore(log, "refusing manifest with suspicious storage_prefix: " + prefix,
                     "Manifest storage_prefix contains characters that look like path injection — refusing to "
                     "restore. Prefix: " + prefix);
}

RestoreDecryptPlan planImageRestoreDecryption(const Json& manifest, const ImageRestoreOptions& options,
                                              RunLogger& log) {
  EncryptionKeyService& keys = options.keys ? *options.keys : EncryptionKeyService::instance();
  RestoreDecryptPlan plan = planDecryptFromManifest(manifest, keys);
  if (plan.error || plan.needsCrossMachineImport) {
    // The plan's own error wins when both conditions hold.
    const std::string reason = plan.error.value_or(kCrossMachineImportMessage);
    refuseImageRestore(log, "refusing to restore: " + reason, reason);
  }
  return plan;
}

}  // namespace corvane
