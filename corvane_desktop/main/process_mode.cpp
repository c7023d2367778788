#include "process_mode.h"

#include <algorithm>

namespace corvane {

ProcessMode chooseProcessMode(const std::vector<std::string>& args) {
  // A request for help starts nothing: the command line prints the usage.
  const auto given = [&](const char* word) { return std::find(args.begin(), args.end(), word) != args.end(); };
  if (given("--help") || given("-h")) return ProcessMode::commandLine;
  if (given("--service")) return ProcessMode::backgroundService;
  if (args.empty()) return ProcessMode::window;
  if (args.size() == 1 && args[0] == "--tray-only") return ProcessMode::trayOnly;
  return ProcessMode::commandLine;
}

}  // namespace corvane
