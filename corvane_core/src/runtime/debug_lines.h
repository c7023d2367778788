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
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

using DebugLineSink = std::function<void(std::string_view line)>;

// Writes one line (no line end) to the current sink.
void writeDebugLine(std::string_view line);

// Replaces the sink; an empty one restores standard error.
void setDebugLineSink(DebugLineSink sink);

// While it lives, debug lines go to a run log of their own named
// "<name>-<epoch ms>.log" beside the runs' logs, opened at the first line, and
// not to standard error: the command line and the window keep their terminal
// to their own lines. One per process, made before its work starts; its
// destructor closes the log and restores standard error.
class DebugLineRunLog {
 public:
  explicit DebugLineRunLog(std::string name);
  ~DebugLineRunLog();
  DebugLineRunLog(const DebugLineRunLog&) = delete;
  DebugLineRunLog& operator=(const DebugLineRunLog&) = delete;

  // The log's path once a line opened it, else empty text.
  std::string path() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane
