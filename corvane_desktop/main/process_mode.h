#pragma once
// The choice of mode from the process arguments (without the program
// name), in this order: any argument equal to "--help" or "-h" -> the
// command-line tool (which prints the usage and runs nothing); any argument
// equal to "--service" -> the background
// runner; no argument, or exactly the one argument "--tray-only" -> the
// windowed application (hidden with "--tray-only"); anything else -> one
// command of the command-line tool with every argument. Matching is exact
// and case-sensitive. Pure function.

#include <string>
#include <vector>

namespace corvane {

enum class ProcessMode { backgroundService, window, trayOnly, commandLine };

ProcessMode chooseProcessMode(const std::vector<std::string>& args);

}  // namespace corvane
