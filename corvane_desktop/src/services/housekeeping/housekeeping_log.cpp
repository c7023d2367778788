#include "services/housekeeping/housekeeping_log.h"

#include <cstdio>

namespace corvane {

void logHousekeeping(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace corvane
