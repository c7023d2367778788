/*
 * Reads run numbers out of keys and builds the newest-first comparisons on them. Points compare by
 * writer, then by whether their number lies ahead of the clock, then by the number; bare keys have
 * no writer to compare. The time is passed in, not read here, so a whole sort sees one clock and
 * its order cannot change midway.
 */
#include "services/catalog/restore_point_order.h"

#include <algorithm>

#include "services/catalog/manifest_info.h"

namespace corvane {

namespace {

std::int64_t toleranceMs() { return std::chrono::duration_cast<std::chrono::milliseconds>(kClockAheadTolerance).count(); }

// Strictly greater: a number exactly at the tolerance is not ahead.
bool aheadOfClock(std::int64_t number, std::int64_t nowMs) { return number > nowMs + toleranceMs(); }

}  // namespace

std::optional<std::int64_t> runNumberOfKey(std::string_view key, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a key shorter than
  // the suffix.
  if (key.size() < suffix.size() || key.substr(key.size() - suffix.size()) != suffix) return std::nullopt;
  std::string_view stem = key.substr(0, key.size() - suffix.size());
  const std::size_t slash = stem.rfind('/');
  if (slash != std::string_view::npos) stem = stem.substr(slash + 1);
  // Eighteen digits fit in 63 bits whatever they are, so the loop below cannot overflow; a longer
  // stem is refused even where its value would fit.
  if (stem.empty() || stem.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : stem) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::int64_t restorePointVersion(const ManifestInfo& point) {
  if (auto number = runNumberOfManifestKey(point.key)) return *number;
  return epochMillis(point.completedAt.time);
}

std::optional<std::size_t> findRestorePointByVersion(const std::vector<ManifestInfo>& points, std::int64_t version) {
  // A full pass of its own: in a single loop, an earlier point's completed_at could win over a
  // later point's run number.
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (restorePointVersion(points[i]) == version) return i;
  }
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (epochMillis(points[i].completedAt.time) == version) return i;
  }
  return std::nullopt;
}

bool restorePointAheadOfClock(const ManifestInfo& point, SystemTime now) {
  return aheadOfClock(restorePointVersion(point), epochMillis(now));
}

bool newerRunNumber(std::int64_t a, std::int64_t b, std::int64_t nowMs) {
  const bool aheadA = aheadOfClock(a, nowMs);
  const bool aheadB = aheadOfClock(b, nowMs);
  if (aheadA != aheadB) return aheadB;  // a point of a clock that ran ahead goes after the others
  // Equal numbers give false both ways, which the sort needs from its comparison.
  return a > b;
}

bool newerRestorePoint(const ManifestInfo& a, const ManifestInfo& b, SystemTime now) {
  // Another writer's points (another copy of this installation, another
  // installation under the set's id) come after this machine's.
  if (a.storedByAnotherWriter.has_value() != b.storedByAnotherWriter.has_value())
    return !a.storedByAnotherWriter.has_value();
  return newerRunNumber(restorePointVersion(a), restorePointVersion(b), epochMillis(now));
}

void sortNewestFirst(std::vector<ManifestInfo>& points, SystemTime now) {
  std::stable_sort(points.begin(), points.end(),
                   [now](const ManifestInfo& a, const ManifestInfo& b) { return newerRestorePoint(a, b, now); });
}

bool newerManifestKey(std::string_view a, std::string_view b, std::int64_t nowMs) {
  const auto na = runNumberOfManifestKey(a);
  const auto nb = runNumberOfManifestKey(b);
  if (na.has_value() != nb.has_value()) return na.has_value();
  // Equal numbers fall through to the text, so "7.json" and "007.json" under one prefix still have
  // a fixed order, "7.json" first.
  if (na && *na != *nb) return newerRunNumber(*na, *nb, nowMs);
  return a > b;
}

std::optional<std::string> newestManifestKey(const std::vector<std::string>& keys, std::int64_t nowMs) {
  if (keys.empty()) return std::nullopt;
  // The comparison puts newer keys first, so the minimum is the newest.
  return *std::min_element(keys.begin(), keys.end(), [nowMs](const std::string& a, const std::string& b) {
    return newerManifestKey(a, b, nowMs);
  });
}

}  // namespace corvane
