#pragma once
// The key rotation page's texts and shares, from the newest progress item
// of the rotation stream. Pure; any thread.
#include <QtCore/QString>

#include <cstdint>
#include <optional>
#include <string>

#include "services/rotation/dek_rotation_types.h"

namespace corvane::ui {

// One progress item as the page keeps it (a copy of a DekRotationProgress,
// with the chunk fields when it was a DekRotationChunkProgress).
struct RotationProgressView {
  std::int64_t manifestsDone = 0;
  std::string manifestStorageKey;
  bool done = false;
  std::optional<std::string> error;
  bool chunkItem = false;
  std::int64_t chunksDone = 0;
  std::int64_t chunksTotal = 0;
  std::int64_t manifestIndex = 0;
  std::int64_t manifestsTotal = 0;

  static RotationProgressView of(const DekRotationProgress& item);
};

// 1234567 -> "1,234,567"; 999 -> "999".
QString groupDigits(std::int64_t value);
// "Manifest D of T" (D: 0 with no progress yet).
QString manifestLine(const std::optional<RotationProgressView>& last, std::int64_t total);
// D / T clamped to 0..1; 0 when T is 0.
double progressFraction(const std::optional<RotationProgressView>& last, std::int64_t total);
// chunks done / chunks total clamped to 0..1; none unless the item is a chunk item.
std::optional<double> chunkProgressFraction(const std::optional<RotationProgressView>& last);
// "Rotating manifest 1/3: chunks 100 / 250", "Current: <key>" or "—".
QString detailLine(const std::optional<RotationProgressView>& last);

}  // namespace corvane::ui
