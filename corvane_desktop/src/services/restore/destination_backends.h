#pragma once
// How the restore side turns one destination of a set into a backend: the
// models' destination factory unless another factory is installed (tests
// install their own). Listings and restores build backends without an
// upload limiter.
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
// The installed factory, or backendForDestination when none is installed.
DestinationBackendFactory installedDestinationBackendFactory();

}  // namespace corvane
