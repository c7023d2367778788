#pragma once
// The records of a data-key rotation: what it is given (one manifest per
// entry), what it reports (progress items, status) and its schedule.
// Plain values; any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time_format.h"
#include "services/storage/backup_backend.h"

namespace corvane {

using Json = nlohmann::ordered_json;

// One manifest to rotate: the four values of the manifest enumerator's
// DekRotationManifestEntry (the set is kept by its id, all the rotation
// reads of it). DekRotationService::setManifestEnumerator converts from any
// record with the fields `set` (with id()), `backend`, `manifestStorageKey`
// and `manifest`.
struct RotationManifestEntry {
  std::string setId;
  std::shared_ptr<BackupBackend> backend;
  std::string manifestStorageKey;  // "users/<userId>/sets/<setId>/manifests/<ms>.json"
  Json manifest;                   // as stored, envelope not removed
};

using RotationManifestEnumerator = std::function<std::vector<RotationManifestEntry>()>;

// What a walk of the manifests is for: moving points to the new key (plan,
// rotate, resume), or moving every point back under the previous key (an
// abort). The account's enumerator checks for points a destination does not
// list accordingly (rotation_shortfall.h).
enum class RotationWalk { rotate, abort };
using RotationWalkEnumerator = std::function<std::vector<RotationManifestEntry>(RotationWalk)>;

struct DekRotationPlan {
  std::string rotationId;
  std::int64_t manifestCount = 0;
  // Sets of other devices of the account the rotation leaves out: their
  // manifests stay under their owners' keys (rotation_sets.h).
  std::int64_t otherDeviceSetsLeftOut = 0;
};

// One item of a rotation's progress stream. Items about chunk keys inside a
// manifest are DekRotationChunkProgress (dynamic_cast to tell).
struct DekRotationProgress {
  DekRotationProgress() = default;
  DekRotationProgress(std::int64_t manifestsDone, std::string manifestStorageKey, bool done,
                      std::optional<std::string> error = std::nullopt)
      : manifestsDone(manifestsDone), manifestStorageKey(std::move(manifestStorageKey)), done(done),
        error(std::move(error)) {}
  virtual ~DekRotationProgress() = default;
  DekRotationProgress(const DekRotationProgress&) = default;
  DekRotationProgress& operator=(const DekRotationProgress&) = default;

  std::int64_t manifestsDone = 0;  // position (from 1); in the final item, the number of manifests
  std::string manifestStorageKey;  // empty in the final item
  bool done = false;               // only in the final item of a completed rotation
  std::optional<std::string> error;
};

struct DekRotationChunkProgress : DekRotationProgress {
  std::int64_t chunksDone = 0;
  std::int64_t chunksTotal = 0;
  std::int64_t manifestIndex = 0;
  std::int64_t manifestsTotal = 0;
};

// Receives every item; returning false stops the rotation at that item (the
// current manifest's row stays "in_progress" and is rotated again on resume).
using DekRotationListener = std::function<bool(const DekRotationProgress&)>;

struct DekRotationStatus {
  bool active = false;
  std::optional<std::string> rotationId;
  std::int64_t manifestsTotal = 0;
  std::int64_t manifestsDone = 0;
  // When the open rotation began (UTC ISO-8601), as the key service or the
  // rotation record of the key files knows it.
  std::optional<std::string> startedAt;
  // As DekRotationPlan::otherDeviceSetsLeftOut, counted now.
  std::int64_t otherDeviceSetsLeftOut = 0;
  // Abort & Revert began on this rotation and stopped before it finished
  // (refused part-way, or its process died): points lie under either key,
  // and no row says "done". Abort finishes it; Resume moves every point to
  // the new key.
  bool abortBegun = false;

  static DekRotationStatus inactive() { return {}; }
};

// The rotation schedule as the service reads it (the stored row, with its
// times parsed). Named apart from the database's row record of the same
// table.
struct DekRotationScheduleInfo {
  bool enabled = false;
  std::int64_t scheduleDays = 0;
  std::optional<SystemTime> lastRotatedAt;
  std::optional<SystemTime> nextDueAt;

  // enabled, a next due time, and that time not after `now`.
  bool isDueAt(SystemTime now) const { return enabled && nextDueAt && *nextDueAt <= now; }
};

}  // namespace corvane
