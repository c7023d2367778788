#pragma once
// The backup report of one run: the body posted to the account backend's
// report function at the end of a run, built from the set, the merged result
// and the per-destination results.
//
// Body keys, in this order: "job_id" (null), "device_id", "backup_set_id",
// "backup_set_name", "destination_label" (the first entry's label),
// "destinations" (one entry per destination: "destination", "local_path",
// "label", "status", "bytes_uploaded", and "error" only when there is one),
// "status" ("failed", "warning" when a file failed in a successful run,
// else "success"), "started_at", "completed_at" (local, with fractions),
// "duration_ms", "total_bytes", "bytes_uploaded", "counts", "files",
// "error_message", "send_email", and "recipients" only when an address is
// left after trimming.
//
// With fewer than two results the one entry describes the first destination
// with the merged outcome; otherwise entry k pairs destination k with
// result k ("partial" for a successful result with a failed file).
//
// Pure functions; any thread. Cost: the body holds one object per file
// report (a 100,000-file run makes a body of some tens of megabytes).

#include <optional>
#include <string>
#include <vector>

#include "models/app_settings.h"
#include "models/backup_set.h"
#include "models/json_reading.h"
#include "services/catalog/runner_result.h"

namespace corvane {

// "Corvane Cloud" for the cloud; else the kind's label followed by
// " (<local path>)", or " (root)" when the destination has no path.
std::string reportDestinationLabel(const DestinationConfig& destination);

// "failed" when the result did not succeed; "warning" when it did and one
// of its file reports failed or it warned; else "success".
std::string reportStatus(const RunnerResult& result);

// The body; none when the set has no destination.
std::optional<Json> buildReportPayload(const BackupSet& set, const RunnerResult& merged,
                                       const std::vector<RunnerResult>& results, const AppSettings& settings);

}  // namespace corvane
