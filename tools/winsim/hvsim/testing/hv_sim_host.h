#pragma once
// HvSimHost: SimHost with the Hyper-V family linked (powershell.exe, sc.exe,
// reg.exe, diskshadow.exe -> hvsim), the vmms service and the
// Virtualization registry key present, and hyperv.json with Hyper-V
// installed and no VMs. Each test also asserts at its end that no shadow
// copy and no exposed drive letter remains.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hvsim/hv_state.h"
#include "testing/sim_host.h"

namespace winsim {

class HvSimHost : public SimHost {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::vector<Program> programs() const override;
  Json initialHost() const override;
  // Families linked after hvsim (hand-on order).
  virtual std::vector<Program> extraPrograms() const { return {}; }

  // Adds a VM named `name` (spec.name is overwritten); returns its id.
  std::string addVm(const std::string& name, hv::VmSpec spec = {});
  std::string checkpoint(const std::string& vmId, const std::string& name);
  void setVmState(const std::string& vmId, int state);

  Json hyperv() const;
  Json vm(const std::string& id) const;
  // Names of the checkpoints of one VM, in creation order.
  std::vector<std::string> checkpointNames(const std::string& vmId) const;
  // Starts `hvsim writer --vm <id>` (tracked by pid); stopWriter ends it.
  pid_t startWriter(const std::string& vmId, std::uint64_t seed = 1);
  void stopWriter(pid_t pid);
  // The shadow records of hyperv.json ("shadows").
  Json shadowRecords() const;
  // Shadow copy sets under shadows/.
  std::vector<std::string> shadows() const;

 private:
  std::vector<pid_t> writers_;
};

}  // namespace winsim
