#include "services/jobs/jobs_log.h"

#include <iostream>
#include <mutex>

#include "common/visible_text.h"

namespace corvane {

void logJobs(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  // One line, whatever name or message it holds.
  std::cerr << oneLineText(line) << '\n' << std::flush;
}

}  // namespace corvane
