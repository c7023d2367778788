#pragma once
// Which restore points the Restore page shows where. Every list given is a
// listing's, newest completion first, and every answer keeps that order.
// Pure functions; any thread.
//
// Cards group by backup set and destination index, not by the destination's
// display name: two local folders of one set share the name "Local PC" but
// hold different restore points, and each card restores from its own.
#include <QtCore/QDate>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/catalog/manifest_info.h"

namespace corvane::ui {

// The newest restore point of each set and destination (indexes into
// `points`), newest first; on equal completion times the one met first.
// A point whose destination index is unknown groups by its display name.
std::vector<std::size_t> latestPerSetAndDestination(const std::vector<ManifestInfo>& points);
// The number of restore points of a set over all its destinations.
std::int64_t manifestCountForSet(const std::vector<ManifestInfo>& points, const std::string& setId);
// Entries of the manifest's "databases" list; 0 without one.
std::int64_t sqlDbCount(const ManifestInfo& point);
// A mirror of another device's set read from a destination other than the
// built-in cloud: its chunks are not reachable from this machine.
bool isCrossDeviceUnreachable(const ManifestInfo& point);
// True when both were read from the same destination of the same set.
bool sameSource(const ManifestInfo& a, const ManifestInfo& b);

// The local calendar days of the completion times of the restore points of
// `like`'s set on `like`'s destination, newest first.
std::vector<QDate> availableDates(const std::vector<ManifestInfo>& points, const ManifestInfo& like);
// Those of them completed on `day` (local time), newest first (indexes).
std::vector<std::size_t> manifestsForDay(const std::vector<ManifestInfo>& points, const ManifestInfo& like,
                                         const QDate& day);

}  // namespace corvane::ui
