#pragma once
// Diagnostic lines of the orchestration ("BackupOrchestrator: ...",
// "RunLease: ...", "[REPORT-RETRY] ...") on standard error, one write per
// line. Callers never pass secrets. Thread-safe.

#include <string>

namespace corvane {

void logOrchestration(const std::string& line);

}  // namespace corvane
