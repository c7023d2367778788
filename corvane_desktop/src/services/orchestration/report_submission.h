#pragma once
// Posting a run's backup report, with the fallback to the local queue.
//
// submitBackupReportSafely posts the body; when posting raises, the body is
// queued in pending_backup_reports (replacing an earlier queued report of
// the same job) and the answer is the final job row with the note
// "Report upload failed (queued for retry): <error>" appended on a line of
// its own, for the caller to write. Not signed in: nothing is posted or
// queued. It never raises; queuing failures are logged ("[REPORT-RETRY] ...").
//
// Blocking (one network call, one database transaction); any thread.

#include <optional>
#include <vector>

#include "api/backup_api_client.h"
#include "models/app_settings.h"
#include "models/backup_job.h"
#include "models/backup_set.h"
#include "services/catalog/runner_result.h"
#include "services/database/local_db.h"

namespace corvane {

// The job row with the note, or none when the report was posted (or not due).
std::optional<BackupJob> submitBackupReportSafely(LocalDb& db, BackupApiClient* api, const AppSettings& settings,
                                                  const BackupSet& set, const RunnerResult& merged,
                                                  const BackupJob& finalRow, const std::vector<RunnerResult>& results);

}  // namespace corvane
