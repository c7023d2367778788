/*
 * Orchestration lines go to standard error under one lock for all threads, so they cannot
 * interleave; the other two functions hand theirs to writeDebugLine.
 */
#include "services/orchestration/orchestration_log.h"

#include <iostream>
#include <mutex>

#include "common/visible_text.h"
#include "runtime/debug_lines.h"

namespace corvane {

void logOrchestration(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  // One line, whatever name or message it holds.
  std::cerr << oneLineText(line) << '\n' << std::flush;
}

void logRunSummary(const std::string& line) { writeDebugLine(line); }

void logReportRetry(const std::string& text) { writeDebugLine("[REPORT-RETRY] " + text); }

}  // namespace corvane
