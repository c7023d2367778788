#pragma once
// Text that a server sent (a version, a message, an id), made safe to print
// on a terminal: every control character (C0 but tab, DEL, the C1 range)
// and every byte that is not UTF-8 is shown as an escape such as "\x1b"
// instead of being sent to the terminal, so a reply cannot clear the screen,
// move the cursor or hide a line. The command line's form of visibleText
// (common/visible_text.h), which every command uses. Pure; any thread.

#include <string>

namespace corvane {

// `keepLineBreaks`: a line feed stays a line feed (for messages of our own
// that hold several lines and a piece of server text).
std::string printableServerText(const std::string& text, bool keepLineBreaks = false);

}  // namespace corvane
