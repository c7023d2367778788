#pragma once
// The look at a set's destination for restore points another writer
// stored (point_writers.h), as a backup run makes it before it stores and
// a restore listing makes it to mark such points; and the writer markers a
// run puts beside its points and removes with them.
//
// Blocking: one listing of the set's writers folder per look, and when it
// names a writer, one of its manifests folder and (when a point is
// another writer's) one read of its owner record; any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/storage/backup_backend.h"
#include "services/storage/point_writers.h"

namespace corvane {

// When one of `ours` (this installation's ids) took the set over, by its
// owner record on `backend` (epoch ms); 0 when the record names none of
// them, or cannot be read.
std::int64_t claimedSinceOn(BackupBackend& backend, const std::string& userId, const std::string& setId,
                            const std::set<std::string>& ours);

// The points of the set on `backend` that another writer stored; nothing
// when its manifests folder cannot be listed (its own run or listing says
// what is wrong there).
std::optional<std::vector<ForeignPoint>> foreignPointsOn(BackupBackend& backend, const std::string& userId,
                                                         const std::string& setId,
                                                         const std::optional<PointsWritten>& journal,
                                                         const std::set<std::string>& ours);

// After the manifest at `manifestKey` was created: the empty object beside
// it that names `installation` as its writer. A failure is logged: the
// point is whole without it, and a point without one is never judged.
void markPointWriter(BackupBackend& backend, const std::string& label, const std::string& manifestKey,
                     const std::string& installation);
// Before points are deleted on purpose: their writer markers of `ours` go
// (failures logged; a marker left behind is harmless, only a listed point
// is judged).
void removePointWriters(BackupBackend& backend, const std::vector<std::string>& manifestKeys,
                        const std::set<std::string>& ours);

}  // namespace corvane
