#pragma once
// How the restore side turns one destination of a set into a backend. The
// destination factory of the storage layer is installed here by whoever
// starts the process (installDestinationBackendFactory); tests install their
// own. Listings and restores build backends without an upload limiter.
//
// Thread-safe: the installed factory is read under a lock and called
// outside it.

#include <functional>
#include <memory>

#include "models/destination_config.h"
#include "services/storage/backup_backend.h"

namespace corvane {

// Builds the backend of one destination; raises for an incomplete one.
using DestinationBackendFactory = std::function<std::shared_ptr<BackupBackend>(const DestinationConfig&)>;

void installDestinationBackendFactory(DestinationBackendFactory factory);
// The installed factory. Without one, every call raises StateError "no
// destination backend factory installed".
DestinationBackendFactory installedDestinationBackendFactory();

}  // namespace corvane
