#include "services/host_actions/debug_line.h"

#include <cstdio>

#include "common/visible_text.h"

namespace corvane {

// One line, under the visible-text rule (it may carry names and outside texts).
void stderrDebugLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", visibleText(line, LineFeeds::escape).c_str());
}

}  // namespace corvane
