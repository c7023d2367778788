/*
 * Turns the manifest of a restore point, and later the runner's progress and result records, into
 * the values and sentences of the bare-metal restore page. The facts read from the manifest feed
 * the header and destination texts, the latest progress record feeds the restoring view, and the
 * final result feeds the closing lines. No state is kept between calls, and a missing manifest
 * part leaves its default in place.
 */
#include "ui/screens/server_restore/bmr_restore_rules.h"

#include <algorithm>

#include "ui/helpers/formats.h"
#include "ui/screens/server_restore/server_restore_frame.h"

namespace corvane::ui {

BmrFacts readBmrFacts(const Json& manifest) {
  BmrFacts f;
  if (manifest.is_object()) {
    if (auto meta = manifest.find("bmr_meta"); meta != manifest.end()) f.computerName = manifestText(*meta, "computer_name");
    if (f.computerName.isEmpty()) f.computerName = manifestText(manifest, "computer_name");
    if (auto v = manifest.find("volumes_backed_up"); v != manifest.end() && v->is_array()) {
      for (const Json& drive : *v) {
        if (drive.is_string()) f.volumes << QString::fromStdString(drive.get<std::string>());
      }
    }
    if (auto files = manifest.find("files"); files != manifest.end() && files->is_array()) {
      // Counts every entry, even one that is no object or has no numeric size, so this can exceed
      // the number of sizes added up below.
      f.fileCount = static_cast<std::int64_t>(files->size());
      for (const Json& entry : *files) {
        if (!entry.is_object()) continue;
        const auto size = entry.find("size_bytes");
        // Read as a double so whole and fractional JSON numbers both pass; the cast drops a
        // fraction, so 2.5 adds 2.
        if (size != entry.end() && size->is_number()) f.totalBytes += static_cast<std::int64_t>(size->get<double>());
      }
    }
  }
  if (f.computerName.isEmpty()) f.computerName = QStringLiteral("unknown");
  return f;
}

QString bmrHeaderLine(const ManifestInfo& point, const BmrFacts& facts) {
  // All six values go in through one arg call, so a computer name or volume that itself holds a
  // marker such as %4 is shown as it stands.
  return QStringLiteral("Backup taken %1 · computer: %2 · volumes: %3 · %4 file%5 · %6")
      .arg(restorePointDate(point.completedAt), facts.computerName,
           facts.volumes.isEmpty() ? QStringLiteral("(none)") : facts.volumes.join(QStringLiteral(", ")),
           QString::number(facts.fileCount), pluralS(facts.fileCount),
           formatSize(facts.totalBytes, SizeStyle::bmrRestore));
}

QString bmrDestinationText(const BmrFacts& facts) {
  return QStringLiteral("Pick an external USB drive (or a NAS share) with at least %1 free. Corvane will reassemble "
                        "the WindowsImageBackup tree at this location and drop a RESTORE_INSTRUCTIONS.txt next to it.")
      .arg(formatSize(facts.totalBytes, SizeStyle::bmrRestore));
}

BmrRestoringView bmrRestoringView(const std::optional<BmrRestoreProgress>& progress) {
  BmrRestoringView v;
  if (!progress) {
    v.line = QStringLiteral("Starting reassembly…");
    return v;
  }
  const BmrRestoreProgress& p = *progress;
  double raw = 0.0;
  // The >= 1 tests also keep a zero total from becoming a divisor; with neither total known, raw
  // stays 0.
  if (p.expectedBytes >= 1) {
    raw = static_cast<double>(p.bytesWritten) / static_cast<double>(p.expectedBytes);
  } else if (p.chunkTotal >= 1) {
    raw = static_cast<double>(p.chunksDone) / static_cast<double>(p.chunkTotal);
  }
  v.fraction = std::clamp(raw, 0.0, 1.0);
  // No progress yet counts as unknown even when the total is known: 0 of 2048 bytes is still
  // indeterminate.
  v.indeterminate = v.fraction <= 0.0;
  v.line = QStringLiteral("Reassembling ") + QString::fromStdString(p.relativePath);
  // The percentage comes from the unclamped raw: 3000 of 2048 bytes reads 146.5% while fraction
  // stops at 1.
  v.counts = QStringLiteral("%1 of %2 (%3%) · file %4 of %5 · chunks %6/%7")
                 .arg(formatSize(p.bytesWritten, SizeStyle::bmrRestore), formatSize(p.expectedBytes, SizeStyle::bmrRestore),
                      QString::number(raw * 100.0, 'f', 1))
                 .arg(p.fileIndex + 1)
                 .arg(p.fileCount)
                 .arg(p.chunksDone)
                 .arg(p.chunkTotal);
  return v;
}

QString bmrFailedLine(const BmrRestoreResult& result) {
  return QStringLiteral("%1 of %2 file(s) failed — see below.").arg(result.filesFailed()).arg(result.files.size());
}

QString bmrPartialLine(const BmrRestoreResult& result) {
  return QStringLiteral("%1 file(s) reassembled successfully — but the recovery image is incomplete.")
      .arg(result.filesSucceeded());
}

QString bmrSummaryLine(const BmrRestoreResult& result) {
  // The folder is filled in last, so a %1 or %2 inside the path is not replaced by a later arg.
  return QStringLiteral("Reassembled %1 across %2 file(s) at %3")
      .arg(formatSize(result.bytesWritten, SizeStyle::bmrRestore))
      .arg(result.files.size())
      .arg(QString::fromStdString(result.targetFolder));
}

}  // namespace corvane::ui
