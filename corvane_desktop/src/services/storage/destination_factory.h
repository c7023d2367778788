#pragma once
// Turns a destination of a backup set into a working BackupBackend, with an
// optional upload limiter. Every component that works on a destination (the
// runners, restore listings, pruning and collection, key rotation, the
// connectivity test) gets its backend here.
//
// Calling convention: a backup builds one backend per destination with
// backendForDestination and the limiter resolveUploadLimiter gives for the
// set and the application setting bandwidth_limit_mbps, so each destination
// has its own limiter; listings and clean-up build backends without one.
// Stateless; any thread. Building a backend makes no request.

#include <cstdint>
#include <memory>

#include "models/backup_set.h"
#include "models/destination_config.h"
#include "services/storage/backup_backend.h"
#include "services/storage/rate_limiter.h"

namespace corvane {

struct AzureBlobSettings;

// A new backend for the destination, by kind: the built-in bucket for cloud;
// a folder for localPc, networkPc and (with a folder) googleDrive and
// oneDrive; an UnimplementedBackend for a Drive kind without a folder; the S3
// and Azure backends from the cloud settings. Raises InvalidArgumentError
// with the kind's message when a required value is missing or empty, and a
// type error (InvalidArgumentError naming the key) when a setting is not
// text. The limiter, when given, becomes the backend's upload limiter (not
// for the unimplemented stand-ins).
std::unique_ptr<BackupBackend> backendForDestination(const DestinationConfig& destination,
                                                     std::shared_ptr<RateLimiter> uploadLimiter = nullptr);

// The cloud-settings key of an Azure Blob destination's service address.
inline constexpr const char* kAzureBlobEndpointKey = "blob_endpoint";

// The Azure Blob settings in a destination's cloud settings: "account",
// "container" and "access_key" (each present and not empty), the optional
// "prefix", and the optional "blob_endpoint": the Blob service address
// (Azurite on loopback, a private Azure Stack, a sovereign cloud); without
// it, or empty, the base address is left empty (the account's public
// endpoint). Every reader of the destination (backups, listings, restores,
// key rotation) builds it from here, so all of them talk to the same service.
// Raises InvalidArgumentError "Azure Blob destination requires account,
// container, access_key in cloud_config" when one is missing, and a type
// error naming the key when a setting is not text.
AzureBlobSettings azureBlobSettingsFrom(const Json& cloudConfig);

// The set's own limit when it is above 0, else the application limit when it
// is at least 1 Mbps, else none (nullptr).
std::shared_ptr<RateLimiter> resolveUploadLimiter(const BackupSet& set, std::int64_t applicationMbps);

// The backend of the set's first destination, limited by the set's own limit only.
std::unique_ptr<BackupBackend> backendFor(const BackupSet& set);

}  // namespace corvane
