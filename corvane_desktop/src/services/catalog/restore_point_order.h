#pragma once
// The one order of restore points, and their version numbers, that every
// listing, the default restore, retention and every "latest" use.
//
// A restore point stands for the instant its run began: the number its
// manifest key names ("<...>/manifests/<n>.json"), epoch milliseconds in UTC
// as the writing machine's clock gave them (moved forward a few milliseconds
// past numbers other runs of the set had taken). That number is also the
// point's version number: the same on every machine and in every time zone.
// A manifest's "completed_at" is the writer's wall-clock time without a zone,
// so it is shown, never ordered by: two runs either side of the hour that
// summer time gives back, or one made under another zone, read back in the
// wrong order. Only a key that names no number (none written by this
// system) falls back to "completed_at", read in the viewer's zone.
//
// A point whose time lies more than kClockAheadTolerance (clock_tolerance.h,
// the margin the due rule uses too) past the reader's clock was made by a
// clock that ran ahead; it is put after every other point
// (newest first among themselves) so that it never stays "newest" for good,
// and listings note it. A point another writer stored into a set this
// machine runs (ManifestInfo::storedByAnotherWriter) comes after every
// point of this machine's, so the newest is never another machine's.
//
// Pure functions; any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock_tolerance.h"
#include "common/time_format.h"

namespace corvane {

struct ManifestInfo;

// The run number a key "<...>/<digits><suffix>" names (a manifest's with
// ".json", a pack's with ".pack"); nothing when its last path segment is
// anything else (or the number does not fit in 63 bits).
std::optional<std::int64_t> runNumberOfKey(std::string_view key, std::string_view suffix);
inline std::optional<std::int64_t> runNumberOfManifestKey(std::string_view key) {
  return runNumberOfKey(key, ".json");
}

// The point's zone-free version number (see above): its run number, else
// the epoch milliseconds of its "completed_at" in the viewer's zone.
std::int64_t restorePointVersion(const ManifestInfo& point);

// The first of `points` whose version number is `version`; failing that,
// the first that earlier builds showed under that number ("completed_at"
// read in the viewer's zone), so that numbers copied from before keep
// working. Nothing when neither names one.
std::optional<std::size_t> findRestorePointByVersion(const std::vector<ManifestInfo>& points, std::int64_t version);

// True when the point lies more than kClockAheadTolerance past `now`.
bool restorePointAheadOfClock(const ManifestInfo& point, SystemTime now);

// Newest-first order of two points' numbers (restorePointVersion or
// runNumberOfManifestKey) read at `nowMs`: true when `a` comes before `b`.
bool newerRunNumber(std::int64_t a, std::int64_t b, std::int64_t nowMs);

// True when `a` comes before `b`, newest first, read at `now`; equal
// numbers keep their order (a stable sort).
bool newerRestorePoint(const ManifestInfo& a, const ManifestInfo& b, SystemTime now);

// Sorts newest first (stable), read at `now`.
void sortNewestFirst(std::vector<ManifestInfo>& points, SystemTime now);

// Newest-first order of manifest keys, read at `nowMs`: keys naming a run
// number by the order above, then keys naming none, in reverse text order.
bool newerManifestKey(std::string_view a, std::string_view b, std::int64_t nowMs);

// The newest of manifest keys by that order, read at `nowMs`; nothing when
// `keys` is empty.
std::optional<std::string> newestManifestKey(const std::vector<std::string>& keys, std::int64_t nowMs);

}  // namespace corvane
