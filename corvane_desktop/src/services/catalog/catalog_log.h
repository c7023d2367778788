#pragma once
// The catalog and pack writer's diagnostic lines: "<Component>: <what>" on
// the debug trail (debug_lines.h: standard error, or the command's run log
// where the process names one, so a terminal shows only the command's own
// lines). Callers never pass secrets. Thread-safe: whole lines never
// interleave.

#include <string>

namespace corvane {

void logCatalog(const std::string& line);

}  // namespace corvane
