#pragma once
// Where the host actions write their diagnostic lines: one line to the
// process's debug output (standard error), or to a test's collector.
#include <functional>
#include <string>

namespace corvane {

using DebugLine = std::function<void(const std::string& line)>;

// Writes the line and a line feed to standard error in one call.
void stderrDebugLine(const std::string& line);

}  // namespace corvane
