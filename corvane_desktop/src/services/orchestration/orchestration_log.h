#pragma once
// Diagnostic lines of the orchestration ("BackupOrchestrator: ...",
// "RunLease: ...", "[REPORT-RETRY] ...") on standard error, one write per
// line. Callers never pass secrets. Thread-safe.

#include <string>

namespace corvane {

void logOrchestration(const std::string& line);

// A run's summary lines ("BackupOrchestrator: <set> → <destination> (1/2)
// success=..."), for whoever diagnoses the run: written through
// writeDebugLine, so the command line keeps them in its run log, off the
// terminal, where the command prints its own result.
void logRunSummary(const std::string& line);

// "[REPORT-RETRY] <text>": the report queue's debug trail, written through
// writeDebugLine (the command line keeps it in its run log, off the terminal).
void logReportRetry(const std::string& text);

}  // namespace corvane
