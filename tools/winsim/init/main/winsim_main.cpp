// winsim: the simulated Windows host's own tool. `winsim init` lays a host
// out as the test fixtures do; the other verbs work on the host named by
// CORVANE_HOST_ROOT (the family programs hvsim, srvsim and tasksim take the
// verbs of their own tools).
#include <cstdio>
#include <iostream>

#include "core/control_verbs.h"
#include "init/init_command.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fprintf(args.empty() ? stderr : stdout, "%s", winsim::winsimUsage());
    std::fputs(winsim::sharedVerbsHelp(), args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  try {
    if (args[0] == "init") return winsim::initCommand(rest, self.parent_path(), std::cout, std::cerr);
    if (args[0] == "env") return winsim::envCommand(rest, std::cout, std::cerr);
    const winsim::SimRoot root = winsim::SimRoot::fromEnvironment();
    if (auto r = winsim::runSharedVerb(root, args, "winsim", std::cout, std::cerr)) return *r;
  } catch (const std::exception& e) {
    std::cerr << "winsim " << args[0] << ": " << e.what() << "\n";
    return 1;
  }
  std::cerr << "winsim: unknown verb \"" << args[0] << "\" (winsim --help lists them)\n";
  return 2;
}
