#pragma once
// Text that a server sent (a version, a message, an id), made safe to print
// on a terminal: every control character (C0, DEL and the C1 range) is
// shown as an escape such as "\x1b" instead of being sent to the terminal,
// so a reply cannot clear the screen, move the cursor or hide a line.
// Pure; any thread.

#include <string>

namespace corvane {

// `keepLineBreaks`: a line feed stays a line feed (for messages of our own
// that hold several lines and a piece of server text).
std::string printableServerText(const std::string& text, bool keepLineBreaks = false);

}  // namespace corvane
