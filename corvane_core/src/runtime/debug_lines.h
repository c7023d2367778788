#pragma once
// Debug trails ("[RESTORE-DEBUG] ...", "[REPORT-RETRY] ...") are lines for
// whoever diagnoses a run, not for the user at the terminal. They go to
// standard error unless the process names a sink of its own: the command
// line hands them to a run log file, so that a terminal (and a `--json`
// reader of standard output) sees only the command's own lines.
//
// Thread-safe: lines are handed to the sink one at a time, whole. A sink
// must not raise; it is set before the process starts its work.

#include <functional>
#include <string_view>

namespace corvane {

using DebugLineSink = std::function<void(std::string_view line)>;

// Writes one line (no line end) to the current sink.
void writeDebugLine(std::string_view line);

// Replaces the sink; an empty one restores standard error.
void setDebugLineSink(DebugLineSink sink);

}  // namespace corvane
