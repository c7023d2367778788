#pragma once
// A PowerShell run as the agent starts it: the fixed powershell.exe path with
// "-NoProfile", "-NonInteractive", "-Command" and one script text, no shell.
// Every value inside the script must come through psQuote.

#include <string>

#include "winhost/process_runner.h"

namespace corvane {

ProcessRequest powerShellRequest(const std::string& script, OutputEncoding encoding = OutputEncoding::kUtf8);

// The text without leading and trailing blanks, tabs and line ends.
std::string trimmed(const std::string& text);

}  // namespace corvane
