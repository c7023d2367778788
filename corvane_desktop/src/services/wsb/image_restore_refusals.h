#pragma once
// The refusals the bare-metal image restore and the System State restore
// make before they write anything, each with the same log line and message
// in both. On a refusal the run's log gets the reason as an error line and
// is closed before the error is raised, so the log the user is pointed to
// ends with why nothing was restored. Blocking (the backend may connect);
// one thread per run.
#include <memory>

#include "models/json_reading.h"
#include "services/catalog/manifest_info.h"
#include "services/keys/restore_decrypt_guard.h"
#include "services/wsb/image_tree_restore.h"

namespace corvane {

class RunLogger;

// The backend the restore point is read from (restoreBackendFor); an error
// closes `log` and passes on unchanged.
std::shared_ptr<BackupBackend> openImageRestoreBackend(const ManifestInfo& restorePoint,
                                                       const ImageRestoreOptions& options, RunLogger& log);

// Raises StateError "Manifest storage_prefix contains characters that look
// like path injection — refusing to restore. Prefix: <prefix>" for a prefix
// isSafeStoragePrefix refuses.
void refuseUnsafeStoragePrefix(const ManifestInfo& restorePoint, RunLogger& log);

// The plan to decrypt the restore point's chunks with the options' key
// service (else the process's); raises StateError with the plan's error, or
// the cross-machine import message when the key must be imported first.
RestoreDecryptPlan planImageRestoreDecryption(const Json& manifest, const ImageRestoreOptions& options,
                                              RunLogger& log);

}  // namespace corvane
