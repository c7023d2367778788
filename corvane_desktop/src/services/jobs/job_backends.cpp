#include "services/jobs/job_backends.h"

#include "common/errors.h"
#include "models/json_reading.h"
#include "services/storage/azure_blob_backend.h"
#include "services/storage/destination_factory.h"

namespace corvane {

namespace {

bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

std::shared_ptr<BackupBackend> buildDestinationBackend(const DestinationConfig& destination,
                                                       std::shared_ptr<RateLimiter> uploadLimiter) {
  const auto& config = destination.cloudConfig();
  if (destination.destination() == BackupDestination::azureBlob && config && config->is_object()) {
    auto endpoint = readOptionalText(*config, kAzureBlobEndpointKey);
    if (present(endpoint)) {
      AzureBlobSettings settings = azureBlobSettingsFrom(*config);
      settings.baseAddress = *endpoint;
      auto backend = std::make_shared<AzureBlobBackend>(std::move(settings));
      if (uploadLimiter) backend->setUploadLimiter(std::move(uploadLimiter));
      return backend;
    }
  }
  return backendForDestination(destination, std::move(uploadLimiter));
}

}  // namespace corvane
