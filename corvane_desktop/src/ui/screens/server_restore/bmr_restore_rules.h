#pragma once
// What the bare-metal restore page reads of its restore point and shows, as
// pure functions a test reads without a widget: the values fixed when the
// page opens (computer name with its fallbacks, volumes, file count, total
// size), the header and destination texts, the restoring panel's view of the
// latest progress (bytes when expected, else chunks), and the result's
// summary lines. Pure; any thread.
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <optional>

#include "services/catalog/manifest_info.h"
#include "services/wsb/bmr_restore_runner.h"

namespace corvane::ui {

struct BmrFacts {
  QString computerName;  // bmr_meta.computer_name, else computer_name, else "unknown"
  QStringList volumes;   // "volumes_backed_up"
  std::int64_t fileCount = 0;
  std::int64_t totalBytes = 0;
};

BmrFacts readBmrFacts(const Json& manifest);

// "Backup taken <date> · computer: <c> · volumes: <v, …|(none)> · <n>
// file(s) · <size>".
QString bmrHeaderLine(const ManifestInfo& point, const BmrFacts& facts);
// "Pick an external USB drive … at least <size> free. …"
QString bmrDestinationText(const BmrFacts& facts);

struct BmrRestoringView {
  bool indeterminate = true;
  double fraction = 0.0;  // 0..1
  QString line;           // "Starting reassembly…" or "Reassembling <path>"
  QString counts;         // empty before the first record
};
BmrRestoringView bmrRestoringView(const std::optional<BmrRestoreProgress>& progress);

// "<failed> of <reports> file(s) failed — see below."
QString bmrFailedLine(const BmrRestoreResult& result);
// "<n> file(s) reassembled successfully — but the recovery image is incomplete."
QString bmrPartialLine(const BmrRestoreResult& result);
// "Reassembled <bytes> across <reports> file(s) at <target>".
QString bmrSummaryLine(const BmrRestoreResult& result);

}  // namespace corvane::ui
