#include "hvsim/testing/hv_sim_host.h"

#include "services/host/windows_tools.h"

namespace winsim {

namespace wt = corvane::windows_tools;

std::vector<SimHost::Program> HvSimHost::programs() const {
  std::vector<Program> out = {{buildBinary("hvsim"), {wt::kPowerShell, wt::kSc, wt::kReg, wt::kDiskshadow}, {}}};
  for (auto& p : extraPrograms()) out.push_back(p);
  return out;
}

Json HvSimHost::initialHost() const {
  Json host = SimHost::initialHost();
  host["services"]["vmms"] = {{"display_name", "Hyper-V Virtual Machine Management"}, {"state", "running"}};
  host["registry"]["HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Virtualization"] = {
      {"MinVmVersionForCpuBasedMitigations", "1.0"}};
  return host;
}

void HvSimHost::SetUp() {
  SimHost::SetUp();
  if (HasFatalFailure()) return;
  sim().write(hv::kStateFile, Json{{"installed", true},
                                   {"optional_feature_state", "Enabled"},
                                   {"vms", Json::array()},
                                   {"pending_merges", Json::array()}});
}

void HvSimHost::TearDown() {
  if (!root().empty()) {
    EXPECT_TRUE(shadows().empty()) << "shadow copies left behind";
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root() / "drives", ec)) {
      EXPECT_FALSE(e.is_symlink()) << "exposed drive letter left behind: " << e.path().filename();
    }
  }
  SimHost::TearDown();
}

std::string HvSimHost::addVm(const std::string& name, hv::VmSpec spec) {
  spec.name = name;
  return hv::addVm(sim(), spec);
}

std::string HvSimHost::checkpoint(const std::string& vmId, const std::string& name) {
  return hv::checkpointVm(sim(), vmId, name);
}

void HvSimHost::setVmState(const std::string& vmId, int state) { hv::setVmState(sim(), vmId, state); }

Json HvSimHost::hyperv() const { return sim().read(hv::kStateFile); }

Json HvSimHost::vm(const std::string& id) const {
  Json doc = hyperv();
  const Json* v = hv::findVm(doc, id);
  return v ? *v : Json();
}

std::vector<std::string> HvSimHost::checkpointNames(const std::string& vmId) const {
  std::vector<std::string> out;
  Json v = vm(vmId);
  if (v.is_object()) {
    for (const auto& c : v["checkpoints"]) out.push_back(c.value("name", ""));
  }
  return out;
}

std::vector<std::string> HvSimHost::shadows() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(root() / "shadows", ec)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace winsim
