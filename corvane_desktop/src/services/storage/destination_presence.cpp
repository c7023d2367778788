#include "services/storage/destination_presence.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/time_format.h"
#include "models/store_overlap.h"
#include "services/database/local_db.h"
#include "services/storage/destination_factory.h"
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

// A folder path in its normal form, as records are kept and compared:
// "." and ".." and repeated separators resolved as text, no trailing
// separator (a root keeps its own). A set's folder may be written another
// way than when its record was made (an edit, a synchronised row).
std::string normalFolder(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/' && out[out.size() - 2] != ':') out.pop_back();
  return out.empty() ? path : out;
}

// Whether two folder paths name one folder (spelt apart by a trailing
// slash, "." or "..", or a link).
bool sameFolder(const std::string& a, const std::string& b) {
  return normalFolder(a) == normalFolder(b) || (pathIsWithin(a, b) && pathIsWithin(b, a));
}

// A cloud setting's text, empty when absent or not a text.
std::string settingOf(const DestinationConfig& destination, const char* name) {
  if (!destination.cloudConfig() || !destination.cloudConfig()->is_object()) return "";
  const auto it = destination.cloudConfig()->find(name);
  return it != destination.cloudConfig()->end() && it->is_string() ? it->get<std::string>() : "";
}

// What names a destination in its record: a folder's path in its normal
// form (records written before were kept under the folder as spelt, and are
// still found: folderRecordKeys()), else the kind and what tells one bucket
// or container from another (never a secret). Nothing for kinds without
// records.
std::optional<std::string> recordName(const DestinationConfig& destination) {
  if (std::optional<std::string> folder = folderOf(destination)) return normalFolder(*folder);
  const std::string kind = destinationStoredId(destination.destination());
  if (destination.destination() == BackupDestination::s3Compatible) {
    return kind + ":" + settingOf(destination, "endpoint") + "/" + settingOf(destination, "bucket") + "/" +
           settingOf(destination, "prefix");
  }
  if (destination.destination() == BackupDestination::azureBlob) {
    return kind + ":" + settingOf(destination, "account") + "/" + settingOf(destination, "container") + "/" +
           settingOf(destination, "prefix");
  }
  return std::nullopt;
}

// The folder a destination's store lies in, whichever folder kind it is (a
// drive's synchronised folder is a folder too); nothing for the others.
std::optional<std::string> storeFolderOf(const DestinationConfig& destination) {
  const BackupDestination kind = destination.destination();
  if (kind == BackupDestination::cloud || kind == BackupDestination::s3Compatible ||
      kind == BackupDestination::azureBlob) {
    return std::nullopt;
  }
  if (!destination.localPath() || destination.localPath()->empty()) return std::nullopt;
  return destination.localPath();
}

// A cloud setting as it addresses the store: without surrounding blanks and
// slashes (a prefix "/a/" stores where "a" does; an endpoint's last "/"
// changes nothing).
std::string placeSetting(const DestinationConfig& destination, const char* name) {
  std::string value = settingOf(destination, name);
  const std::size_t first = value.find_first_not_of(" \t/");
  if (first == std::string::npos) return "";
  value.erase(0, first);
  value.erase(value.find_last_not_of(" \t/") + 1);
  return value;
}

}  // namespace

bool storesInSamePlace(const DestinationConfig& a, const DestinationConfig& b) {
  const std::optional<std::string> folderA = storeFolderOf(a);
  const std::optional<std::string> folderB = storeFolderOf(b);
  if (folderA || folderB) return folderA && folderB && sameFolder(*folderA, *folderB);
  if (a.destination() != b.destination()) return false;
  switch (a.destination()) {
    case BackupDestination::cloud:
      return true;  // the one built-in bucket
    case BackupDestination::s3Compatible:
      return placeSetting(a, "endpoint") == placeSetting(b, "endpoint") &&
             placeSetting(a, "bucket") == placeSetting(b, "bucket") &&
             placeSetting(a, "prefix") == placeSetting(b, "prefix");
    case BackupDestination::azureBlob:
      return placeSetting(a, "account") == placeSetting(b, "account") &&
             placeSetting(a, kAzureBlobEndpointKey) == placeSetting(b, kAzureBlobEndpointKey) &&
             placeSetting(a, "container") == placeSetting(b, "container") &&
             placeSetting(a, "prefix") == placeSetting(b, "prefix");
    default:
      return false;  // a drive kind without a folder stores nowhere
  }
}

namespace {

// The setting that records a set's restore points on a destination.
std::string recordKey(const BackupSet& set, const std::string& where) {
  return "destination_points:" + set.id() + ":" + where;
}

// Whether `name` is a restore point's file name as every runner writes it:
// a run number (decimal, within 63 bits) followed by ".json", no folder. A
// stray "zzz.json" or a 22-digit name is no restore point.
bool isPointName(std::string_view name) {
  constexpr std::string_view kJson = ".json";
  if (name.size() <= kJson.size() || !name.ends_with(kJson)) return false;
  const std::string_view digits = name.substr(0, name.size() - kJson.size());
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return false;
  }
  return true;
}

// The same for a manifest key: its last path segment.
bool isPointKey(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return isPointName(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// A destination's record: when it was last written and the points it names.
// A plain time (the form written before the names were kept) names none.
struct PointRecord {
  std::string at;
  std::set<std::string> points;

  static PointRecord parse(const std::string& value) {
    PointRecord record;
    if (!value.starts_with("{")) {
      record.at = value;
      return record;
    }
    try {
      const Json json = Json::parse(value);
      if (json.contains("at") && json["at"].is_string()) record.at = json["at"].get<std::string>();
      if (json.contains("points") && json["points"].is_array()) {
        for (const Json& name : json["points"]) {
          // Only a manifest's file name is ever listed: a damaged name would
          // be missed for good, holding a key rotation back with no way out.
          if (name.is_string() && isPointName(name.get<std::string>())) {
            record.points.insert(name.get<std::string>());
          } else {
            logStorage("DestinationPresence: a record of restore points names " + name.dump() +
                       ", which is no restore point's file name; left out");
          }
        }
      }
    } catch (const std::exception& e) {
      logStorage(std::string("DestinationPresence: a record of restore points could not be read: ") + e.what());
    }
    return record;
  }

  std::string text() const { return Json{{"at", at}, {"points", points}}.dump(); }
};

// The setting that says the set has records of its folders at all.
std::string setRecordKey(const BackupSet& set) { return "destination_points:" + set.id(); }

// The record keys of `destination` of `set`: for a folder, every record of
// the set whose folder has the same normal form, however it was spelt when
// written (the normal form's own first when there is one); for other kinds
// the one key. Raises what the database raises.
std::vector<std::string> recordKeysOf(LocalDb& db, const BackupSet& set, const DestinationConfig& destination) {
  const std::optional<std::string> where = recordName(destination);
  if (!where) return {};
  std::vector<std::string> keys;
  if (!folderOf(destination)) {
    if (db.getSetting(recordKey(set, *where))) keys.push_back(recordKey(set, *where));
    return keys;
  }
  const std::string prefix = recordKey(set, "");
  for (const auto& [key, value] : db.settingsWithPrefix(prefix)) {
    if (normalFolder(key.substr(prefix.size())) != *where) continue;
    if (key == recordKey(set, *where)) {
      keys.insert(keys.begin(), key);
    } else {
      keys.push_back(key);
    }
  }
  return keys;
}

std::string setPrefix(const BackupSet& set, const std::string& userId) {
  return "users/" + userId + "/sets/" + set.id() + "/";
}

// Whether the folder's listing shows a manifest of the set (false when the
// listing fails).
bool holdsManifest(const BackupSet& set, BackupBackend& backend, const std::string& userId) {
  const KeyListing listing = backend.listChecked(setPrefix(set, userId) + "manifests/");
  return listing.complete &&
         std::any_of(listing.keys.begin(), listing.keys.end(), [](const std::string& key) { return isPointKey(key); });
}

}  // namespace

bool DestinationPresence::recorded(const BackupSet& set, const DestinationConfig& destination) {
  const std::optional<std::string> folder = folderOf(destination);
  if (!folder) return false;
  if (!recordKeysOf(db_, set, destination).empty()) return true;
  // The set has records, none for this folder: no point was stored there
  // (a folder added or chosen since).
  if (db_.getSetting(setRecordKey(set))) return false;
  return ranWithoutRecords(set);
}

bool DestinationPresence::ranWithoutRecords(const BackupSet& set) {
  // A set that ran before the records existed (or lost them): any run that
  // got as far as its files, one that failed or was killed before its end
  // too, may have stored points on each of its folders, whatever its last
  // one did.
  return set.lastRunStatus() == "completed" || db_.hasBackupJobsThatMayHaveStored(set.id(), runJobId_);
}

std::optional<std::string> DestinationPresence::problem(const BackupSet& set, const DestinationConfig& destination,
                                                        std::optional<bool> holdsSetObjects) {
  const std::optional<std::string> folder = folderOf(destination);
  if (!folder) return std::nullopt;
  std::error_code ec;
  // Judged by its normal form: "<drive>/x/.." is the drive whether or not x
  // is there.
  if (!std::filesystem::is_directory(normalFolder(*folder), ec)) {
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
  if (std::filesystem::is_directory(normalFolder(*folder), ec) && recorded(set, destination) &&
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
  const std::optional<std::string> where = recordName(destination);
  if (!where) return;
  const std::optional<std::string> folder = folderOf(destination);
  std::error_code ec;
  if (folder && !std::filesystem::is_directory(normalFolder(*folder), ec)) return;
  try {
    const std::string now = utcIsoString(std::chrono::system_clock::now());
    const KeyListing listing = backend.listChecked(setPrefix(set, userId) + "manifests/");
    std::set<std::string> listed;
    for (const std::string& key : listing.keys) {
      if (isPointKey(key)) listed.insert(pointName(key));
    }
    if (!listing.complete) {
      logStorage("DestinationPresence: the restore points of set " + set.id() + " on " + *where +
                 " were not listed whole; the record keeps the names it had");
    } else if (!listed.empty()) {
      // Names are only added: a point this machine stored stays expected
      // until this machine removes it, whatever a later listing misses.
      // Kept under the folder's normal form, with the names of any record
      // written under another spelling.
      const std::string key = recordKey(set, *where);
      PointRecord record;
      record.points = recordedPoints(set, destination);
      record.at = now;
      record.points.insert(listed.begin(), listed.end());
      db_.saveSetting(key, record.text());
    }
    // The set keeps records from its first run on: a run that stored no
    // point in this folder tells that none was stored there, so the rule
    // for sets that ran before the records existed no longer applies to it.
    if (folder) db_.saveSetting(setRecordKey(set), now);
  } catch (const std::exception& e) {
    logStorage("DestinationPresence: could not record the restore points of set " + set.id() + " on " + *where +
               ": " + e.what());
  }
}

std::set<std::string> DestinationPresence::recordedPoints(const BackupSet& set, const DestinationConfig& destination) {
  std::set<std::string> points;
  for (const std::string& key : recordKeysOf(db_, set, destination)) {
    const std::set<std::string> named = PointRecord::parse(db_.getSetting(key).value_or("")).points;
    points.insert(named.begin(), named.end());
  }
  return points;
}

void DestinationPresence::recordStoring(const BackupSet& set, const DestinationConfig& destination) {
  const std::optional<std::string> where = recordName(destination);
  if (!where || !folderOf(destination)) return;
  try {
    if (recordKeysOf(db_, set, destination).empty()) {
      const std::string now = utcIsoString(std::chrono::system_clock::now());
      db_.saveSetting(recordKey(set, *where), PointRecord{now, {}}.text());
    }
    if (!db_.getSetting(setRecordKey(set))) {
      db_.saveSetting(setRecordKey(set), utcIsoString(std::chrono::system_clock::now()));
    }
  } catch (const std::exception& e) {
    logStorage("DestinationPresence: could not record that set " + set.id() + " stores restore points in " + *where +
               ": " + e.what());
    throw StateError("this machine could not record that \"" + set.name() + "\" stores restore points in " +
                     *folderOf(destination) + " (" + e.what() +
                     "), and without that record a later run could not tell the folder missing");
  }
}

void DestinationPresence::noteRunStarting(const BackupSet& set) {
  try {
    if (db_.getSetting(setRecordKey(set))) return;
    // From now on the set keeps records, and a folder without one holds no
    // point of it: first the folders it may have stored points in before,
    // then the mark.
    std::vector<std::string> folders;
    for (const DestinationConfig& destination : set.destinations()) {
      if (folderOf(destination)) folders.push_back(normalFolder(*folderOf(destination)));
    }
    if (folders.empty()) return;
    const std::string now = utcIsoString(std::chrono::system_clock::now());
    if (ranWithoutRecords(set)) {
      for (const DestinationConfig& destination : set.destinations()) {
        const std::optional<std::string> where = folderOf(destination) ? recordName(destination) : std::nullopt;
        if (where && recordKeysOf(db_, set, destination).empty()) {
          db_.saveSetting(recordKey(set, *where), PointRecord{now, {}}.text());
        }
      }
    }
    db_.saveSetting(setRecordKey(set), now);
  } catch (const std::exception& e) {
    logStorage("DestinationPresence: the records of set " + set.id() + " were not begun: " + e.what());
  }
}

void DestinationPresence::forgetPoints(const BackupSet& set, const DestinationConfig& destination,
                                       const std::vector<std::string>& manifestKeys) {
  const std::optional<std::string> where = recordName(destination);
  if (!where) return;
  // The folder may have records under other spellings ("/mnt/b/", written
  // before records were kept in normal form), and be a destination of the
  // set twice through a link: a point deleted from the folder is gone from
  // every record of it.
  std::set<std::string> keys;
  for (const std::string& key : recordKeysOf(db_, set, destination)) keys.insert(key);
  if (const std::optional<std::string> folder = folderOf(destination)) {
    for (const DestinationConfig& other : set.destinations()) {
      const std::optional<std::string> otherFolder = folderOf(other);
      if (!otherFolder || !sameFolder(*otherFolder, *folder)) continue;
      for (const std::string& key : recordKeysOf(db_, set, other)) keys.insert(key);
    }
  }
  for (const std::string& key : keys) {
    const std::optional<std::string> value = db_.getSetting(key);
    if (!value) continue;
    PointRecord record = PointRecord::parse(*value);
    std::size_t forgotten = 0;
    for (const std::string& manifestKey : manifestKeys) forgotten += record.points.erase(pointName(manifestKey));
    if (forgotten > 0) db_.saveSetting(key, record.text());
  }
}

std::string DestinationPresence::shortfall(const BackupSet& set, const DestinationConfig& destination,
                                           std::size_t expected, const std::vector<std::string>& missing) {
  constexpr std::size_t kNamed = 3;
  std::string names;
  for (std::size_t i = 0; i < missing.size() && i < kNamed; ++i) names += (i ? ", " : "") + missing[i];
  if (missing.size() > kNamed) names += ", … (" + std::to_string(missing.size() - kNamed) + " more)";
  const std::string counts = " lists " + std::to_string(expected - missing.size()) + " of the " +
                             std::to_string(expected) + " restore points of \"" + set.name() +
                             "\" that this machine stored there; missing: " + names;
  if (std::optional<std::string> folder = folderOf(destination)) {
    return "the destination folder " + *folder + counts + " (is the drive connected?)";
  }
  const std::string prefix = settingOf(destination, "prefix");
  const std::string under = prefix.empty() ? "" : " under " + prefix;
  if (destination.destination() == BackupDestination::azureBlob) {
    return "the Azure container " + settingOf(destination, "container") + " of the account " +
           settingOf(destination, "account") + under + counts + " (was the container emptied or changed?)";
  }
  if (destination.destination() == BackupDestination::s3Compatible) {
    return "the S3-compatible bucket " + settingOf(destination, "bucket") + " at " +
           settingOf(destination, "endpoint") + under + counts + " (was the bucket emptied or changed?)";
  }
  return "the destination " + destinationStoredId(destination.destination()) + counts;
}

std::vector<std::string> DestinationPresence::unlistedPoints(const BackupSet& set, std::size_t index,
                                                            const ListedPoints& listed) {
  if (index >= set.destinations().size()) return {};
  const auto it = listed.find({set.id(), index});
  std::vector<std::string> missing;
  for (const std::string& name : recordedPoints(set, set.destinations()[index])) {
    if (it == listed.end() || !it->second.contains(name)) missing.push_back(name);
  }
  return missing;
}

std::optional<std::string> DestinationPresence::listsFewer(const BackupSet& set, std::size_t index,
                                                           const ListedPoints& listed) {
  const std::vector<std::string> missing = unlistedPoints(set, index, listed);
  if (missing.empty()) return std::nullopt;
  const auto it = listed.find({set.id(), index});
  const std::size_t there = it == listed.end() ? 0 : it->second.size();
  return shortfall(set, set.destinations()[index], there + missing.size(), missing);
}

void noteSkippedPoint(ListedPoints& listed, const std::vector<BackupSet>& sets, const std::string& manifestKey) {
  for (const BackupSet& set : sets) {
    if (manifestKey.find("/sets/" + set.id() + "/manifests/") == std::string::npos) continue;
    for (std::size_t d = 0; d < set.destinations().size(); ++d) {
      listed[{set.id(), d}].insert(DestinationPresence::pointName(manifestKey));
    }
  }
}

std::string DestinationPresence::pointName(const std::string& manifestKey) {
  const std::size_t slash = manifestKey.rfind('/');
  return slash == std::string::npos ? manifestKey : manifestKey.substr(slash + 1);
}

}  // namespace corvane
