#include "services/restore/destination_backends.h"

#include <mutex>

#include "services/storage/destination_factory.h"

namespace corvane {

namespace {

std::mutex& factoryMutex() {
  static std::mutex mu;
  return mu;
}

DestinationBackendFactory& installedFactory() {
  static DestinationBackendFactory factory;
  return factory;
}

}  // namespace

void installDestinationBackendFactory(DestinationBackendFactory factory) {
  std::lock_guard lock(factoryMutex());
  installedFactory() = std::move(factory);
}

DestinationBackendFactory installedDestinationBackendFactory() {
  std::lock_guard lock(factoryMutex());
  if (installedFactory()) return installedFactory();
  // Nothing installed: the destination factory of the models, without an
  // upload limiter (listings and restores only download).
  return [](const DestinationConfig& d) -> std::shared_ptr<BackupBackend> { return backendForDestination(d); };
}

}  // namespace corvane
