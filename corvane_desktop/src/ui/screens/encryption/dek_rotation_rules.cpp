/*
 * Turns rotation progress into plain values, texts and fractions that a page can draw without
 * knowing the types of the stream. The conversion in `of` comes first and flattens an item into a
 * copy; the line and fraction functions read such a copy, or an empty optional while no item has
 * arrived.
 */
#include "ui/screens/encryption/dek_rotation_rules.h"

#include <algorithm>

namespace corvane::ui {

RotationProgressView RotationProgressView::of(const DekRotationProgress& item) {
  RotationProgressView v;
  v.manifestsDone = item.manifestsDone;
  v.manifestStorageKey = item.manifestStorageKey;
  v.done = item.done;
  v.error = item.error;
  // A plain item fails the cast and keeps chunkItem false with zero counts, so later code must
  // test the flag, not the counts.
  if (const auto* chunk = dynamic_cast<const DekRotationChunkProgress*>(&item)) {
    v.chunkItem = true;
    v.chunksDone = chunk->chunksDone;
    v.chunksTotal = chunk->chunksTotal;
    v.manifestIndex = chunk->manifestIndex;
    v.manifestsTotal = chunk->manifestsTotal;
  }
  return v;
}

QString groupDigits(std::int64_t value) {
  const bool negative = value < 0;
  QString digits = QString::number(negative ? -value : value);
  // Works from the right, so positions still to come are not shifted: 1234567 gets its commas at 4
  // and then at 1.
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
  return negative ? QLatin1Char('-') + digits : digits;
}

QString manifestLine(const std::optional<RotationProgressView>& last, std::int64_t total) {
  return QStringLiteral("Manifest %1 of %2").arg(last ? last->manifestsDone : 0).arg(total);
}

double progressFraction(const std::optional<RotationProgressView>& last, std::int64_t total) {
  if (total <= 0) return 0.0;
  const double f = static_cast<double>(last ? last->manifestsDone : 0) / static_cast<double>(total);
  return std::clamp(f, 0.0, 1.0);
}

// No value means that nothing is known about chunks, while a chunk item with a total of zero gives
// 0.
std::optional<double> chunkProgressFraction(const std::optional<RotationProgressView>& last) {
  if (!last || !last->chunkItem) return std::nullopt;
  if (last->chunksTotal <= 0) return 0.0;
  return std::clamp(static_cast<double>(last->chunksDone) / static_cast<double>(last->chunksTotal), 0.0, 1.0);
}

QString detailLine(const std::optional<RotationProgressView>& last) {
  if (!last) return QStringLiteral("—");
  if (last->chunkItem) {
    return QStringLiteral("Rotating manifest %1/%2: chunks %3 / %4")
        .arg(last->manifestIndex)
        .arg(last->manifestsTotal)
        .arg(groupDigits(last->chunksDone), groupDigits(last->chunksTotal));
  }
  if (!last->manifestStorageKey.empty()) return QStringLiteral("Current: ") + QString::fromStdString(last->manifestStorageKey);
  return QStringLiteral("—");
}

}  // namespace corvane::ui
