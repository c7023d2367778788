#include "services/orchestration/orchestration_log.h"

#include <iostream>
#include <mutex>

namespace corvane {

void logOrchestration(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cerr << line << '\n' << std::flush;
}

}  // namespace corvane
