#pragma once
// Diagnostic lines of the job services ("SetRunService: <what>") on the
// diagnostic stream (standard error), one write per line. Callers never pass
// secrets. Thread-safe.

#include <string>

namespace corvane {

void logJobs(const std::string& line);

}  // namespace corvane
