// RealRestoreRunner's own plumbing: its construction, the key service it
// reads plans and manifests against, and the backend of the destination a
// restore point is read from. Listing restore points is restore_points.cpp,
// the folder restore file_restore.cpp, the zip restore zip_restore.cpp.
#include "services/restore/real_restore_runner.h"

#include <iostream>

#include "common/visible_text.h"
#include "services/keys/encryption_key_service.h"
#include "services/restore/destination_backends.h"

namespace corvane {

RealRestoreRunner::RealRestoreRunner(std::string userId, std::vector<BackupSet> sets)
    : RealRestoreRunner(std::move(userId), std::move(sets), Options{}) {}

RealRestoreRunner::RealRestoreRunner(std::string userId, std::vector<BackupSet> sets, Options options)
    : userId_(std::move(userId)), sets_(std::move(sets)), options_(std::move(options)) {}

EncryptionKeyService& RealRestoreRunner::keys() const {
  return options_.keys ? *options_.keys : EncryptionKeyService::instance();
}

std::shared_ptr<BackupBackend> RealRestoreRunner::backendOf(const DestinationConfig& destination) const {
  auto backend = options_.backendFactory ? options_.backendFactory(destination)
                                         : installedDestinationBackendFactory()(destination);
  if (!backend) throw StateError("no backend for destination " + destinationStoredId(destination.destination()));
  return backend;
}

std::shared_ptr<BackupBackend> RealRestoreRunner::sourceBackend(const ManifestInfo& restorePoint,
                                                                std::optional<std::size_t> sourceDestination) const {
  const auto& destinations = restorePoint.backupSet.destinations();
  if (!sourceDestination) sourceDestination = restorePoint.destinationIndex;
  if (sourceDestination && *sourceDestination < destinations.size()) {
    return backendOf(destinations[*sourceDestination]);
  }
  // Not known where the restore point came from (a record built elsewhere):
  // the first destination that holds its manifest, not simply the set's
  // first destination.
  for (const auto& destination : destinations) {
    try {
      auto backend = backendOf(destination);
      if (backend->read(restorePoint.key).status == ObjectStatus::found) return backend;
    } catch (const std::exception& e) {
      std::cerr << "RealRestoreRunner: destination " << destinationStoredId(destination.destination())
                << " not usable: " << oneLineText(e.what()) << "\n";
    }
  }
  return backendOf(destinations.front());
}

}  // namespace corvane
