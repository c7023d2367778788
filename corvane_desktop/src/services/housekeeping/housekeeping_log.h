#pragma once
// Diagnostic lines of the housekeeping components ("<Component>: <what>"),
// written to the diagnostic stream. Housekeeping never raises into its
// callers, so every failure it absorbs passes through here first.
// Thread-safe (one write per line).

#include <string>

namespace corvane {

void logHousekeeping(const std::string& line);

}  // namespace corvane
