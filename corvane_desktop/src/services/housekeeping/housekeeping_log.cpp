#include "services/housekeeping/housekeeping_log.h"

#include <cstdio>

#include "common/visible_text.h"

namespace corvane {

void logHousekeeping(const std::string& line) {
  // One line, under the visible-text rule: names from the store (a lock
  // object's, a pack's) may hold ESC, BEL or a line feed of their own.
  std::string text = visibleText(line, LineFeeds::escape) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace corvane
