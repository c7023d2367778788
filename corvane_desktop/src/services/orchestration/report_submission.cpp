/*
 * Posts a run's report and turns an exception on the way into a logged, queued retry and an
 * annotated job row. The body is built first and kept outside the try block, so the queue stores
 * the same JSON that was to be posted. An empty answer means the caller has no row to write.
 */
#include "services/orchestration/report_submission.h"

#include "services/orchestration/backup_report.h"
#include "runtime/debug_lines.h"
#include "services/orchestration/orchestration_log.h"

namespace corvane {

namespace {

// Debug trail lines: a terminal's standard error only where the process names
// no sink (the command line and the window keep them in a run log).
void logDebugLines(const BackupSet& set, const RunnerResult& merged, const std::vector<RunnerResult>& results) {
  writeDebugLine("[REPORT-DEBUG] type=" + set.backupType() + " success=" + (merged.success ? "true" : "false") +
                   " bytes_uploaded=" + std::to_string(merged.bytesUploaded) +
                   " total_bytes=" + std::to_string(merged.totalBytes()) +
                   " fileReports.length=" + std::to_string(merged.files.size()) + " counts=" + merged.counts().dump());
  // One line per destination, numbered from 0 in the order of the results; "null" stands for a
  // destination without an error message.
  for (std::size_t i = 0; i < results.size(); ++i) {
    const RunnerResult& r = results[i];
    writeDebugLine("[REPORT-DEBUG]   dest[" + std::to_string(i) + "] success=" + (r.success ? "true" : "false") +
                     " bytes=" + std::to_string(r.bytesUploaded) + " reports=" + std::to_string(r.files.size()) +
                     " err=" + r.errorMessage.value_or("null"));
  }
}

}  // namespace

std::optional<BackupJob> submitBackupReportSafely(LocalDb& db, BackupApiClient* api, const AppSettings& settings,
                                                  const BackupSet& set, const RunnerResult& merged,
                                                  const BackupJob& finalRow, const std::vector<RunnerResult>& results) {
  if (!settings.isLoggedIn() || !api) return std::nullopt;
  std::string error;
  std::optional<Json> body;
  try {
    body = buildReportPayload(set, merged, results, settings);
    // No payload means no report is due, so nothing is queued either.
    if (!body) return std::nullopt;
    logDebugLines(set, merged, results);
    api->sendBackupReport(*body, finalRow.id());
    return std::nullopt;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  logReportRetry("submit failed for " + set.name() + " type=" + set.backupType() + ": " + error);
  try {
    // The body is still empty when building it raised; there is then nothing to queue.
    if (body) {
      db.enqueuePendingBackupReport(finalRow.id(), set.id(), body->dump(), error);
      logReportRetry("queued " + set.name() + " job=" + finalRow.id() + " for retry");
    }
  } catch (const std::exception& e) {
    logReportRetry(std::string("could not queue payload for retry: ") + e.what());
  }
  const std::string note = "Report upload failed (queued for retry): " + error;
  const auto& existing = finalRow.errorMessage();
  // An earlier error stays first: "disk full" becomes "disk full", a line break, then the note. An
  // absent or empty message is replaced by the note alone, which avoids a leading blank line.
  return finalRow.copyWith({.errorMessage = existing && !existing->empty() ? *existing + "\n" + note : note});
}

}  // namespace corvane
