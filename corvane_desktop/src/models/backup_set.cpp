/*
 * Puts a backup set into a consistent state and derives changed copies. The constructor is the one
 * place where the destination list is filled and the store user part is checked. copyWith edits a
 * copy of the fields and passes it through that constructor, so a changed set obeys the same rules
 * as a new one.
 */
#include "models/backup_set.h"

#include <algorithm>
#include <cctype>

namespace corvane {

bool sameDeviceId(const std::string& a, const std::string& b) {
  // Sizes are compared first because this form of std::equal reads as many characters from b as a
  // has. The casts matter because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool isStoreUserSegment(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  return std::none_of(id.begin(), id.end(), [](char ch) {
    // Without the cast, bytes above 0x7f could be negative where char is signed and would be
    // refused as control characters.
    const auto c = static_cast<unsigned char>(ch);
    return c == '/' || c == '\\' || c < 0x20 || c == 0x7f;
  });
}

// Afterwards the destination list has at least one entry, which destination(), destinationPath()
// and copyWith rely on when they call front() unchecked.
BackupSet::BackupSet(BackupSetFields fields) : f_(std::move(fields)) {
  if (f_.destinations.empty()) {
    BackupDestination kind = f_.destinationId ? destinationFromId(*f_.destinationId) : BackupDestination::cloud;
    std::optional<std::string> path;
    if (f_.destinationPath && !f_.destinationPath->empty()) path = f_.destinationPath;
    f_.destinations.emplace_back(kind, std::move(path));
  }
  // Only read while resolving; the primary destination answers for them afterwards.
  f_.destinationId.reset();
  f_.destinationPath.reset();
  // A user part that would step out of the set's own keys is never used.
  if (f_.storeUserId && !isStoreUserSegment(*f_.storeUserId)) f_.storeUserId.reset();
}

bool BackupSet::isServerBackup() const {
  const auto& t = f_.backupType;
  return t == "hyperv" || t == "sql" || t == "sysstate" || t == "bmr";
}

// Each clear flag is applied after its value, so clearing wins when both are given. Other optional
// fields have no flag and can be replaced but not removed.
BackupSet BackupSet::copyWith(const BackupSetChanges& c) const {
  BackupSetFields n = f_;
  if (c.name) n.name = *c.name;
  if (c.includePaths) n.includePaths = *c.includePaths;
  if (c.excludePatterns) n.excludePatterns = *c.excludePatterns;
  if (c.enabled) n.enabled = *c.enabled;
  if (c.scheduleType) n.scheduleType = *c.scheduleType;
  if (c.scheduleTime) n.scheduleTime = c.scheduleTime;
  if (c.scheduleDayOfWeek) n.scheduleDayOfWeek = c.scheduleDayOfWeek;
  if (c.scheduleDayOfMonth) n.scheduleDayOfMonth = c.scheduleDayOfMonth;
  if (c.scheduleDate) n.scheduleDate = c.scheduleDate;
  if (c.clearScheduleDate) n.scheduleDate.reset();
  if (c.lastRun) n.lastRun = c.lastRun;
  if (c.lastRunStatus) n.lastRunStatus = c.lastRunStatus;
  if (c.fileCount) n.fileCount = *c.fileCount;
  if (c.totalSizeBytes) n.totalSizeBytes = *c.totalSizeBytes;
  if (c.cdpEnabled) n.cdpEnabled = *c.cdpEnabled;
  if (c.vssEnabled) n.vssEnabled = *c.vssEnabled;
  if (c.emailNotification) n.emailNotification = *c.emailNotification;
  if (c.emailOnlyOnFailure) n.emailOnlyOnFailure = *c.emailOnlyOnFailure;
  if (c.pausedUntil) n.pausedUntil = c.pausedUntil;
  if (c.clearPausedUntil) n.pausedUntil.reset();
  if (c.lastRunLogPath) n.lastRunLogPath = c.lastRunLogPath;
  if (c.owningDeviceId) n.owningDeviceId = c.owningDeviceId;
  // The flag is stored the other way round: madeHere true gives isRemoteMirror false.
  if (c.madeHere) n.isRemoteMirror = !*c.madeHere;
  if (c.lastSyncedAt) n.lastSyncedAt = c.lastSyncedAt;
  if (c.remoteDirty) n.remoteDirty = *c.remoteDirty;
  if (c.bandwidthLimitKbps) n.bandwidthLimitKbps = c.bandwidthLimitKbps;
  if (c.clearBandwidthLimitKbps) n.bandwidthLimitKbps.reset();
  if (c.storeUserId) n.storeUserId = c.storeUserId;

  // A given list takes precedence; destinationId and destinationPath are then ignored.
  if (c.destinations) {
    // An empty list falls back to one cloud destination in the constructor.
    n.destinations = *c.destinations;
  } else if (c.destinationId || c.destinationPath) {
    // Rebuilds only the primary destination, each part not given coming from the old one. For a
    // set with a local_pc and a cloud destination, changing just the path keeps local_pc and its
    // config.
    const DestinationConfig& old = f_.destinations.front();
    BackupDestination kind = c.destinationId ? destinationFromId(*c.destinationId) : old.destination();
    std::optional<std::string> path = c.destinationPath ? c.destinationPath : old.localPath();
    // The old settings only make sense for a destination of the same kind.
    std::optional<Json> config = kind == old.destination() ? old.cloudConfig() : std::nullopt;
    std::vector<DestinationConfig> list{DestinationConfig(kind, std::move(path), std::move(config))};
    // The further destinations follow unchanged and in order; begin() + 1 is valid because the
    // list is never empty.
    list.insert(list.end(), f_.destinations.begin() + 1, f_.destinations.end());
    n.destinations = std::move(list);
  }
  return BackupSet(std::move(n));
}

}  // namespace corvane
