#pragma once
// The backend of one destination for backups, listings and restores: the
// destination factory's backendForDestination, shared, so that a backup
// writes to the very service (an Azure destination's "blob_endpoint"
// included) that the restore listings and a key rotation read.
//
// Stateless; any thread. Building a backend makes no request.

#include <memory>

#include "models/destination_config.h"
#include "services/storage/backup_backend.h"
#include "services/storage/destination_factory.h"
#include "services/storage/rate_limiter.h"

namespace corvane {

std::shared_ptr<BackupBackend> buildDestinationBackend(const DestinationConfig& destination,
                                                       std::shared_ptr<RateLimiter> uploadLimiter = nullptr);

}  // namespace corvane
