/*
 * Test fixture that gives each test a seeded Hyper-V host and checks what it leaves behind. SetUp
 * seeds after the base class has built the host, and TearDown inspects and cleans up before the
 * base class finishes. The helpers forward to the hv functions on the same sim(), and the state
 * getters reread the file on each call.
 */
#include "hvsim/testing/hv_sim_host.h"

#include "hvsim/hv_diskshadow.h"
#include "hvsim/hv_layout.h"

namespace winsim {

std::vector<SimHost::Program> HvSimHost::programs() const {
  std::vector<Program> out = {hv::hvProgram(buildBinary("hvsim"))};
  for (auto& p : extraPrograms()) out.push_back(p);
  return out;
}

Json HvSimHost::initialHost() const {
  Json host = SimHost::initialHost();
  hv::shapeHvHost(host);
  return host;
}

void HvSimHost::SetUp() {
  SimHost::SetUp();
  // A fatal failure in the base SetUp returns only from that function, so it is tested here before
  // seeding.
  if (HasFatalFailure()) return;
  hv::seedHv(sim());
}

void HvSimHost::TearDown() {
  // With an empty root the paths below would be relative to the working directory.
  if (!root().empty()) {
    // Checked before removeAllShadows, which would hide leftovers.
    EXPECT_TRUE(shadows().empty()) << "shadow copies left behind";
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root() / "drives", ec)) {
      EXPECT_FALSE(e.is_symlink()) << "exposed drive letter left behind: " << e.path().filename();
    }
    // Shadow copies are read-only: remove them so the root can go.
    hv::removeAllShadows(sim());
    for (auto& e : fs::directory_iterator(root() / "shadows", ec)) {
      std::error_code rec;
      // The top directory is opened up first so that the recursive walk can enter it.
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, rec);
      for (auto& f : fs::recursive_directory_iterator(e.path(), rec)) {
        fs::permissions(f.path(), fs::perms::owner_all, fs::perm_options::add, rec);
      }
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

// Returns a copy because `doc` is local; an unknown id gives a null Json.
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

pid_t HvSimHost::startWriter(const std::string& vmId, std::uint64_t seed) {
  pid_t pid = startProcess({buildBinary("hvsim"), "writer", "--vm", vmId, "--seed", std::to_string(seed)});
  writers_.push_back(pid);
  return pid;
}

void HvSimHost::stopWriter(pid_t pid) {
  std::erase(writers_, pid);
  stopProcess(pid);
}

Json HvSimHost::shadowRecords() const { return hyperv().value("shadows", Json::array()); }

// Lists directory entries, whereas shadowRecords reads the JSON. A missing directory gives an
// empty list.
std::vector<std::string> HvSimHost::shadows() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(root() / "shadows", ec)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace winsim
