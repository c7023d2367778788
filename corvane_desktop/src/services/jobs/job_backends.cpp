/*
 * Hands the destination and its upload limiter on to backendForDestination unchanged, the limiter
 * moved, and returns that backend.
 */
#include "services/jobs/job_backends.h"

#include "services/storage/destination_factory.h"

namespace corvane {

std::shared_ptr<BackupBackend> buildDestinationBackend(const DestinationConfig& destination,
                                                       std::shared_ptr<RateLimiter> uploadLimiter) {
  return backendForDestination(destination, std::move(uploadLimiter));
}

}  // namespace corvane
