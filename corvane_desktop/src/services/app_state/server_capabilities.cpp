/*
 * Answers each capability question by building a fresh process runner and handing it to the
 * matching detection service, both used for that call alone. The probe class has no fields, so
 * overlapping calls share no state through it, and one static instance can serve every caller.
 */
#include "services/app_state/server_capabilities.h"

#include <iostream>

#include "services/hyperv/hyperv_checkpoint_registry.h"
#include "services/hyperv/hyperv_detection_service.h"
#include "services/sql/sql_detection_service.h"
#include "services/wsb/bmr_detection_service.h"
#include "winhost/process_runner.h"

namespace corvane {

namespace {

// A runner per call: the host's drive map is read when one is made.
class HostServerCapabilityProbe final : public ServerCapabilityProbe {
 public:
  bool hypervInstalled() override {
    RealProcessRunner runner;
    return HypervDetectionService(runner, std::cerr).isHypervInstalled();
  }
  bool sqlServerInstalled() override {
    RealProcessRunner runner;
    return SqlDetectionService(runner, localComputerName).isInstalled();
  }
  bool systemStateAvailable() override {
    RealProcessRunner runner;
    return SystemStateDetectionService::isWbadminAvailable(runner);
  }
  bool bmrAvailable() override {
    RealProcessRunner runner;
    // Rests on wbadmin, as the System State answer does, but asks through its own service.
    return BmrDetectionService::isWbadminAvailable(runner);
  }
  std::vector<HypervVmInfo> enumerateVMs() override {
    RealProcessRunner runner;
    return HypervDetectionService(runner, std::cerr).enumerateVMs();
  }
  void cleanupOrphanedCheckpoints() override {
    RealProcessRunner runner;
    // Names the checkpoints that may be removed: with nothing recorded, nothing is deleted.
    HypervCheckpointRegistry registry;
    HypervDetectionService(runner, std::cerr).cleanupOrphanedCheckpoints(registry);
  }
};

}  // namespace

ServerCapabilityProbe& hostServerCapabilityProbe() {
  // Built on the first call, which C++ makes safe between threads; callers borrow the reference
  // and never delete it.
  static HostServerCapabilityProbe probe;
  return probe;
}

}  // namespace corvane
