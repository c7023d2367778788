#include "services/storage/destination_presence.h"

#include <algorithm>
#include <filesystem>

#include "common/time_format.h"
#include "services/database/local_db.h"
#include "services/storage/storage_log.h"

namespace corvane {

namespace {

// The folder of a local or network destination; nothing for other kinds.
std::optional<std::string> folderOf(const DestinationConfig& destination) {
  const BackupDestination kind = destination.destination();
  if (kind != BackupDestination::localPc && kind != BackupDestination::networkPc) return std::nullopt;
  if (!destination.localPath() || destination.localPath()->empty()) return std::nullopt;
  return destination.localPath();
}

// The setting that records a set's restore points in a folder.
std::string recordKey(const BackupSet& set, const std::string& folder) {
  return "destination_points:" + set.id() + ":" + folder;
}

// The setting that says the set has records of its folders at all.
std::string setRecordKey(const BackupSet& set) { return "destination_points:" + set.id(); }

std::string setPrefix(const BackupSet& set, const std::string& userId) {
  return "users/" + userId + "/sets/" + set.id() + "/";
}

// Whether the folder's listing shows a manifest of the set (false when the
// listing fails).
bool holdsManifest(const BackupSet& set, BackupBackend& backend, const std::string& userId) {
  const KeyListing listing = backend.listChecked(setPrefix(set, userId) + "manifests/");
  return listing.complete && std::any_of(listing.keys.begin(), listing.keys.end(),
                                         [](const std::string& key) { return key.ends_with(".json"); });
}

}  // namespace

bool DestinationPresence::recorded(const BackupSet& set, const DestinationConfig& destination) {
  const std::optional<std::string> folder = folderOf(destination);
  if (!folder) return false;
  if (db_.getSetting(recordKey(set, *folder))) return true;
  // The set has records, none for this folder: no point was stored there
  // (a folder added or chosen since).
  if (db_.getSetting(setRecordKey(set))) return false;
  // A set that ran before the records existed: a completed last run stored
  // points on each of its folders.
  return set.lastRunStatus() == "completed";
}

std::optional<std::string> DestinationPresence::problem(const BackupSet& set, const DestinationConfig& destination,
                                                        std::optional<bool> holdsSetObjects) {
  const std::optional<std::string> folder = folderOf(destination);
  if (!folder) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_directory(*folder, ec)) {
    // Only a set's first run there creates its folder.
    if (!recorded(set, destination)) return std::nullopt;
    return "the destination folder " + *folder + " is missing (is the drive connected?)";
  }
  if (holdsSetObjects && !*holdsSetObjects && recorded(set, destination)) {
    return "the destination folder " + *folder + " holds none of the restore points of \"" + set.name() +
           "\" that this machine stored there (is the drive connected?)";
  }
  return std::nullopt;
}

std::optional<bool> DestinationPresence::holdsSetObjects(const BackupSet& set, BackupBackend& backend,
                                                         const std::string& userId) {
  const KeyListing listing = backend.listChecked(setPrefix(set, userId));
  if (!listing.complete) return std::nullopt;
  return !listing.keys.empty();
}

void DestinationPresence::require(const BackupSet& set, const DestinationConfig& destination, BackupBackend& backend,
                                  const std::string& userId) {
  const std::optional<std::string> folder = folderOf(destination);
  if (!folder) return;
  // Only a folder that should hold the set's points is listed: its
  // manifests first, the whole of the set only when it lists none.
  std::optional<bool> holds;
  std::error_code ec;
  if (std::filesystem::is_directory(*folder, ec) && recorded(set, destination) &&
      !holdsManifest(set, backend, userId)) {
    holds = holdsSetObjects(set, backend, userId);
  }
  if (std::optional<std::string> reason = problem(set, destination, holds)) {
    logStorage("DestinationPresence: refused for set " + set.id() + ": " + *reason);
    throw DestinationAbsentError(*reason);
  }
}

void DestinationPresence::recordStored(const BackupSet& set, const DestinationConfig& destination,
                                       BackupBackend& backend, const std::string& userId) {
  const std::optional<std::string> folder = folderOf(destination);
  if (!folder) return;
  std::error_code ec;
  if (!std::filesystem::is_directory(*folder, ec)) return;
  try {
    const std::string now = utcIsoString(std::chrono::system_clock::now());
    // The set keeps records from its first run on: a run that stored no
    // point in this folder tells that none was stored there, so the rule
    // for sets that ran before the records existed no longer applies to it.
    if (holdsManifest(set, backend, userId)) db_.saveSetting(recordKey(set, *folder), now);
    db_.saveSetting(setRecordKey(set), now);
  } catch (const std::exception& e) {
    logStorage("DestinationPresence: could not record the restore points of set " + set.id() + " in " + *folder +
               ": " + e.what());
  }
}

}  // namespace corvane
