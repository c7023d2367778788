// Server capabilities through the real detection services over the simulated
// Windows host (hvsim): Hyper-V present with its machines, no SQL Server
// service and no wbadmin.
#include "services/app_state/server_capabilities.h"

#include <gtest/gtest.h>

#include "hvsim/testing/hv_sim_host.h"

namespace corvane {
namespace {

class ServerCapabilitiesOnSim : public winsim::HvSimHost {};

TEST_F(ServerCapabilitiesOnSim, HostProbeAnswersFromTheDetectionServices) {
  addVm("web", {.state = 2});
  ServerCapabilityProbe& probe = hostServerCapabilityProbe();
  EXPECT_TRUE(probe.hypervInstalled());
  EXPECT_FALSE(probe.sqlServerInstalled());
  EXPECT_FALSE(probe.systemStateAvailable());
  EXPECT_FALSE(probe.bmrAvailable());
  const std::vector<HypervVmInfo> vms = probe.enumerateVMs();
  ASSERT_EQ(vms.size(), 1u);
  EXPECT_EQ(vms[0].name, "web");
  probe.cleanupOrphanedCheckpoints();  // nothing recorded: nothing removed
  EXPECT_TRUE(checkpointNames(vms[0].id).empty());

  updateHost([](winsim::Json& h) {
    h["services"] = winsim::Json::object();
    h["registry"] = winsim::Json::object();
  });
  sim().update("hyperv.json", [](winsim::Json& d) {
    d["installed"] = false;
    d["optional_feature_state"] = "Disabled";
  });
  updateHost([](winsim::Json& h) { h["sku"] = "client"; });
  EXPECT_FALSE(probe.hypervInstalled());
}

}  // namespace
}  // namespace corvane
