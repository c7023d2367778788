#include "hvsim/hv_family.h"

#include <iostream>

#include "hvsim/hv_diskshadow.h"
#include "hvsim/hv_state.h"

namespace winsim::hv {

std::vector<ScriptHandler> hvScriptHandlers();

namespace {

std::optional<std::string> option(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return std::nullopt;
}

int usage() {
  std::cerr << "usage: hvsim add-vm --name <n> [--id <guid>] [--state <n>] [--disk-mb <n>] [--memory-mb <n>]\n"
               "       hvsim checkpoint --vm <id> --name <n>\n"
               "       hvsim set-state --vm <id> --state <n>\n"
               "       hvsim merge-due\n"
               "       hvsim writer --vm <id> [--seed <n>] [--interval-ms <n>]\n";
  return 2;
}

int control(const SimRoot& root, const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& verb = args[0];
  if (verb == "add-vm") {
    auto name = option(args, "--name");
    if (!name) return usage();
    VmSpec spec;
    spec.name = *name;
    spec.id = option(args, "--id").value_or("");
    spec.state = std::stoi(option(args, "--state").value_or("3"));
    spec.memoryMb = std::stoi(option(args, "--memory-mb").value_or("2048"));
    spec.disks[0].bytes = std::stoull(option(args, "--disk-mb").value_or("1")) << 20;
    std::cout << addVm(root, spec) << "\n";
    return 0;
  }
  if (verb == "checkpoint") {
    auto vm = option(args, "--vm");
    auto name = option(args, "--name");
    if (!vm || !name) return usage();
    std::cout << checkpointVm(root, *vm, *name) << "\n";
    return 0;
  }
  if (verb == "set-state") {
    auto vm = option(args, "--vm");
    auto state = option(args, "--state");
    if (!vm || !state) return usage();
    setVmState(root, *vm, std::stoi(*state));
    return 0;
  }
  if (verb == "writer") {
    auto vm = option(args, "--vm");
    if (!vm) return usage();
    return runWriter(root, *vm, std::stoull(option(args, "--seed").value_or("1")),
                     std::stoi(option(args, "--interval-ms").value_or("5")));
  }
  if (verb == "merge-due") {
    completeDueMerges(root, false);
    return 0;
  }
  return usage();
}

}  // namespace

Family makeHvFamily() {
  Family f;
  f.name = "hvsim";
  f.scripts = hvScriptHandlers();
  f.tools["diskshadow"] = diskshadowTool;
  f.control = control;
  return f;
}

}  // namespace winsim::hv
