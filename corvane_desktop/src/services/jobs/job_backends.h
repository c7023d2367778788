#pragma once
// The backend of one destination for backups, listings and restores. It is
// the destination factory's backendForDestination with one addition: an
// Azure Blob destination whose cloud settings hold "blob_endpoint" talks to
// that Blob service address instead of the account's public endpoint
// (Azurite on loopback, a private Azure Stack, a sovereign cloud). Every
// other destination is built by the factory unchanged, with its messages.
//
// Stateless; any thread. Building a backend makes no request.

#include <memory>

#include "models/destination_config.h"
#include "services/storage/backup_backend.h"
#include "services/storage/rate_limiter.h"

namespace corvane {

// The cloud-settings key of the Azure Blob service address.
inline constexpr const char* kAzureBlobEndpointKey = "blob_endpoint";

std::shared_ptr<BackupBackend> buildDestinationBackend(const DestinationConfig& destination,
                                                       std::shared_ptr<RateLimiter> uploadLimiter = nullptr);

}  // namespace corvane
