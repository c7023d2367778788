#include "services/restore/destination_backends.h"

#include <mutex>

#include "common/errors.h"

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
  return [](const DestinationConfig&) -> std::shared_ptr<BackupBackend> {
    throw StateError("no destination backend factory installed");
  };
}

}  // namespace corvane
