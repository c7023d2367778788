/*
 * Supplies the starting data of a Hyper-V host: the tools that the binary stands in for, its
 * entries in the host description and the first state document.
 */
#include "hvsim/hv_layout.h"

#include "hvsim/hv_state.h"
#include "winhost/windows_tools.h"

namespace winsim::hv {

namespace wt = corvane::windows_tools;

HostProgram hvProgram(const std::string& binary) {
  return {binary, {wt::kPowerShell, wt::kSc, wt::kReg, wt::kDiskshadow}, {}};
}

void shapeHvHost(Json& host) {
  host["services"]["vmms"] = {{"display_name", "Hyper-V Virtual Machine Management"}, {"state", "running"}};
  host["registry"]["HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Virtualization"] = {
      {"MinVmVersionForCpuBasedMitigations", "1.0"}};
}

void seedHv(const SimRoot& root) {
  // No "shadows" list is seeded; the diskshadow code adds it on first use and reads a missing one
  // as empty.
  root.write(kStateFile, Json{{"installed", true},
                              {"optional_feature_state", "Enabled"},
                              {"vms", Json::array()},
                              {"pending_merges", Json::array()}});
}

}  // namespace winsim::hv
