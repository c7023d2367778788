/*
 * Picks from a list of restore points the newest of each source, the days on which a source has
 * points, and the points of one such day. Points are answered as indexes into the caller's vector,
 * so an answer holds only while that vector is unchanged. groupKey and sameSource express one rule
 * of what a source is, first as a map key and then as a comparison, and have to change together.
 */
#include "ui/screens/restore/restore_point_rules.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "services/catalog/restore_point_order.h"
#include "ui/screens/restore/restore_texts.h"

namespace corvane::ui {

namespace {

std::string groupKey(const ManifestInfo& point) {
  std::string key = point.backupSetId;
  // The NUL ends the set id, and '#' or '=' tells an index from a name: index 1 gives "#1" while a
  // destination named "1" gives "=1", so the two never share a group.
  key.push_back('\0');
  if (point.destinationIndex) return key + '#' + std::to_string(*point.destinationIndex);
  return key + '=' + point.destination;
}

}  // namespace

std::vector<std::size_t> latestPerSetAndDestination(const std::vector<ManifestInfo>& points) {
  // One reading of the clock serves every comparison below, so the order cannot shift halfway
  // through the sort.
  const SystemTime now = std::chrono::system_clock::now();
  std::vector<std::size_t> kept;
  std::unordered_map<std::string, std::size_t> slotOf;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // kept.size() is the slot a new key would take; for a known key emplace changes nothing and
    // it->second is the slot already held. With keys A, B, A the third point meets slot 0 and
    // replaces it only if newer.
    auto [it, fresh] = slotOf.emplace(groupKey(points[i]), kept.size());
    if (fresh) {
      kept.push_back(i);
    } else if (newerRestorePoint(points[i], points[kept[it->second]], now)) {
      kept[it->second] = i;
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [&](std::size_t a, std::size_t b) { return newerRestorePoint(points[a], points[b], now); });
  return kept;
}

std::int64_t manifestCountForSet(const std::vector<ManifestInfo>& points, const std::string& setId) {
  return std::count_if(points.begin(), points.end(), [&](const ManifestInfo& p) { return p.backupSetId == setId; });
}

std::int64_t sqlDbCount(const ManifestInfo& point) {
  if (!point.manifest.is_object()) return 0;
  auto it = point.manifest.find("databases");
  if (it == point.manifest.end() || !it->is_array()) return 0;
  return static_cast<std::int64_t>(it->size());
}

bool isCrossDeviceUnreachable(const ManifestInfo& point) {
  return point.backupSet.ownedByAnotherDevice() && point.destinationId != "cloud";
}

bool sameSource(const ManifestInfo& a, const ManifestInfo& b) {
  if (a.backupSetId != b.backupSetId) return false;
  // When only one side has an index, the optionals compare unequal, so the points do not match
  // even under the same display name.
  if (a.destinationIndex || b.destinationIndex) return a.destinationIndex == b.destinationIndex;
  return a.destination == b.destination;
}

std::vector<QDate> availableDates(const std::vector<ManifestInfo>& points, const ManifestInfo& like) {
  std::vector<QDate> days;
  for (const ManifestInfo& p : points) {
    if (!sameSource(p, like)) continue;
    const QDate day = restoreLocalTime(p.completedAt).date();
    if (std::find(days.begin(), days.end(), day) == days.end()) days.push_back(day);
  }
  std::sort(days.begin(), days.end(), [](const QDate& a, const QDate& b) { return a > b; });
  return days;
}

std::vector<std::size_t> manifestsForDay(const std::vector<ManifestInfo>& points, const ManifestInfo& like,
                                         const QDate& day) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (sameSource(points[i], like) && restoreLocalTime(points[i].completedAt).date() == day) out.push_back(i);
  }
  const SystemTime now = std::chrono::system_clock::now();
  std::stable_sort(out.begin(), out.end(),
                   [&](std::size_t a, std::size_t b) { return newerRestorePoint(points[a], points[b], now); });
  return out;
}

}  // namespace corvane::ui
