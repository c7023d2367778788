#include "process_mode.h"

#include <algorithm>

namespace corvane {

ProcessMode chooseProcessMode(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--service") != args.end()) return ProcessMode::backgroundService;
  if (args.empty()) return ProcessMode::window;
  if (args.size() == 1 && args[0] == "--tray-only") return ProcessMode::trayOnly;
  return ProcessMode::commandLine;
}

}  // namespace corvane
