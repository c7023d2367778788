/*
 * Turns a destination's settings into a backend object, checking first that the values its kind
 * needs are there. backendForDestination switches on the kind and, except for the built-in cloud,
 * leaves the building to a helper, which throws before any backend exists if a value is missing.
 * The limiter is attached once, after the switch, so the helpers know nothing of it.
 * resolveUploadLimiter chooses that limiter separately, and backendFor joins the two steps for a
 * set's first destination.
 */
#include "services/storage/destination_factory.h"

#include <cctype>

#include "common/errors.h"
#include "services/storage/azure_blob_backend.h"
#include "services/storage/cloud_backend.h"
#include "services/storage/local_backend.h"
#include "services/storage/s3_compatible_backend.h"
#include "services/storage/unimplemented_backend.h"

namespace corvane {

namespace {

// Without cloud settings the reader gets an empty object, so each key counts as absent and the
// required-value checks give the error. The object is static because a reference to it is
// returned.
const Json& settingsOf(const DestinationConfig& d) {
  static const Json empty = Json::object();
  return d.cloudConfig() ? *d.cloudConfig() : empty;
}

// Required texts must be present and not empty; they are not trimmed.
bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

// The bytes are read as unsigned char because std::isspace is undefined for negative values, which
// a non-ASCII byte can be as a plain char. An empty text counts as blank.
bool isBlank(const std::string& s) {
  for (unsigned char c : s)
    if (!std::isspace(c)) return false;
  return true;
}

std::unique_ptr<BackupBackend> folderBackend(const DestinationConfig& d, const char* name, const char* missing) {
  if (!present(d.localPath())) throw InvalidArgumentError(missing);
  return std::make_unique<LocalBackend>(*d.localPath(), name);
}

std::unique_ptr<BackupBackend> driveBackend(const DestinationConfig& d, const char* name) {
  if (!present(d.localPath())) return std::make_unique<UnimplementedBackend>(name);
  return std::make_unique<LocalBackend>(*d.localPath(), name);
}

std::unique_ptr<BackupBackend> s3Backend(const DestinationConfig& d) {
  const Json& c = settingsOf(d);
  auto endpoint = readOptionalText(c, "endpoint");
  auto bucket = readOptionalText(c, "bucket");
  auto accessKey = readOptionalText(c, "access_key");
  auto secretKey = readOptionalText(c, "secret_key");
  auto region = readOptionalText(c, "region");
  auto prefix = readOptionalText(c, "prefix");
  // One check covers the four values, and it must stay ahead of the dereferences below.
  if (!present(endpoint) || !present(bucket) || !present(accessKey) || !present(secretKey))
    throw InvalidArgumentError(
        "S3-Compatible destination requires endpoint, bucket, access_key, secret_key in cloud_config");
  S3Settings settings;
  settings.endpoint = *endpoint;
  settings.bucket = *bucket;
  settings.accessKey = *accessKey;
  settings.secretKey = *secretKey;
  // A blank region such as "  " falls back too; any other value is passed on untrimmed.
  settings.region = region && !isBlank(*region) ? *region : "us-east-1";
  return std::make_unique<S3CompatibleBackend>(std::move(settings), prefix);
}

std::unique_ptr<BackupBackend> azureBackend(const DestinationConfig& d) {
  return std::make_unique<AzureBlobBackend>(azureBlobSettingsFrom(settingsOf(d)));
}

}  // namespace

std::unique_ptr<BackupBackend> backendForDestination(const DestinationConfig& destination,
                                                     std::shared_ptr<RateLimiter> uploadLimiter) {
  std::unique_ptr<BackupBackend> backend;
  // There is no default case: a new kind needs its own, or backend stays null here.
  switch (destination.destination()) {
    case BackupDestination::cloud: {
      // The destination itself needs nothing; the bucket's address is a
      // setting of the installation, and without one the uploader raises its
      // own clear configuration error.
      S3Settings settings = S3Config::builtInSettings();
      // Called only for the error it raises, before a backend with an empty endpoint can be made.
      if (settings.endpoint.empty()) S3Config::uploader();
      backend = std::make_unique<CloudBackend>(std::move(settings));
      break;
    }
    case BackupDestination::localPc:
      backend = folderBackend(destination, "Local PC", "Local PC destination requires a folder path");
      break;
    case BackupDestination::networkPc:
      backend = folderBackend(destination, "Network PC", "Network PC destination requires a share path");
      break;
    case BackupDestination::googleDrive:
      backend = driveBackend(destination, "Google Drive");
      break;
    case BackupDestination::oneDrive:
      backend = driveBackend(destination, "OneDrive");
      break;
    case BackupDestination::s3Compatible:
      backend = s3Backend(destination);
      break;
    case BackupDestination::azureBlob:
      backend = azureBackend(destination);
      break;
  }
  // The stand-ins upload nothing, so they take no limiter.
  if (uploadLimiter && !dynamic_cast<UnimplementedBackend*>(backend.get()))
    backend->setUploadLimiter(std::move(uploadLimiter));
  return backend;
}

AzureBlobSettings azureBlobSettingsFrom(const Json& c) {
  auto account = readOptionalText(c, "account");
  auto container = readOptionalText(c, "container");
  auto accessKey = readOptionalText(c, "access_key");
  auto prefix = readOptionalText(c, "prefix");
  if (!present(account) || !present(container) || !present(accessKey))
    throw InvalidArgumentError("Azure Blob destination requires account, container, access_key in cloud_config");
  AzureBlobSettings settings;
  settings.account = *account;
  settings.container = *container;
  settings.accessKey = *accessKey;
  settings.prefix = prefix;
  // An empty address acts like an absent key: baseAddress keeps its initial value.
  if (auto endpoint = readOptionalText(c, kAzureBlobEndpointKey); present(endpoint)) settings.baseAddress = *endpoint;
  return settings;
}

std::shared_ptr<RateLimiter> resolveUploadLimiter(const BackupSet& set, std::int64_t applicationMbps) {
  // The set's limit replaces the application's, it is not the lower of the two: 20000 Kbps on the
  // set wins over 10 Mbps.
  if (set.bandwidthLimitKbps() && *set.bandwidthLimitKbps() > 0) return RateLimiter::fromKbps(*set.bandwidthLimitKbps());
  if (applicationMbps >= 1) return RateLimiter::fromMbps(applicationMbps);
  return nullptr;
}

// The set must have at least one destination, since front() is undefined on an empty list. The 0
// switches off the application fallback.
std::unique_ptr<BackupBackend> backendFor(const BackupSet& set) {
  return backendForDestination(set.destinations().front(), resolveUploadLimiter(set, 0));
}

}  // namespace corvane
