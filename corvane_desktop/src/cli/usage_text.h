#pragma once
// The usage text of the command-line tool, printed by `help`, after an
// unknown command and when no command is given; plain text in both output
// modes. kAgentVersion is the version every command reports.

#include <ostream>
#include <string>

namespace corvane {

inline constexpr const char* kAgentVersion = "v1.27.3";

// The whole usage block, every line ending in a line feed.
const std::string& usageText();
// Writes the block followed by one empty line.
void printUsage(std::ostream& out);
// The usage of one command or mode word: the entries of the block whose
// synopsis begins with it; the whole block when none does.
void printCommandUsage(std::ostream& out, const std::string& word);

}  // namespace corvane
