/*
 * Translates the line-break flag into visibleText's LineFeeds mode; the escaping happens there.
 */
#include "cli/server_text.h"

#include "common/visible_text.h"

namespace corvane {

std::string printableServerText(const std::string& text, bool keepLineBreaks) {
  return visibleText(text, keepLineBreaks ? LineFeeds::keep : LineFeeds::escape);
}

}  // namespace corvane
