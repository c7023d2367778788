/*
 * Decides from a VM's power state where its disk files are read, and holds the shadow copies that
 * reading a running or paused VM needs. prepare() fills a list of volume and shadow pairs,
 * pathFor() looks up a disk's volume in it, and dispose() empties it. Trouble that should stop the
 * VM's backup is raised as a refusal carrying a message for the user.
 */
#include "services/hyperv_backup/hyperv_read_strategy.h"

#include "common/errors.h"

namespace corvane {

// The base class is initialized first, so the full text is put together before the two strings are
// moved into the members.
HypervReadStrategyRefused::HypervReadStrategyRefused(std::string vmName, std::string message)
    : std::runtime_error("HypervReadStrategyRefused(" + vmName + ": " + message + ")"),
      vmName_(std::move(vmName)),
      message_(std::move(message)) {}

VssShadowStrategy::VssShadowStrategy(std::vector<HypervDiskInfo> disks, RunLogger& log, VssShadowContext context)
    : disks_(std::move(disks)), log_(log), context_(context) {}

VssShadowStrategy::~VssShadowStrategy() { dispose(); }

// Resolves every disk's volume before it creates a shadow, so an unsupported path leaves nothing
// to release. Disks on volumes C, D and C need two shadows. The refusals carry an empty VM name,
// since this class is given only the disks.
void VssShadowStrategy::prepare() {
  std::vector<std::string> volumes;
  for (const HypervDiskInfo& disk : disks_) {
    std::string root;
    try {
      root = HypervVssShadow::volumeRoot(disk.path);
    } catch (const std::exception& e) {
      log_.error("vss: cannot resolve volume for " + disk.path + ": " + e.what());
      throw HypervReadStrategyRefused("", "Unsupported disk path (UNC or non-letter volume): " + disk.path);
    }
    if (std::find(volumes.begin(), volumes.end(), root) == volumes.end()) volumes.push_back(root);
  }
  for (const std::string& root : volumes) {
    std::optional<VssShadow> shadow = HypervVssShadow::createShadow(log_, root, context_);
    if (!shadow) {
      dispose();
      throw HypervReadStrategyRefused(
          "", "VSS shadow copy of " + root +
                  " failed. Verify the Hyper-V VSS Writer is healthy ('vssadmin list writers') and that the Corvane "
                  "agent is running elevated.");
    }
    shadows_.emplace_back(root, *shadow);
  }
}

// Derives the root with the same function prepare() used, because the entries are matched by exact
// text.
std::string VssShadowStrategy::pathFor(const HypervDiskInfo& disk) const {
  const std::string root = HypervVssShadow::volumeRoot(disk.path);
  for (const auto& [volume, shadow] : shadows_) {
    if (volume == root) return shadow.translate(disk.path);
  }
  throw StateError("VssShadowStrategy.pathFor called for " + disk.path + " before prepare() (no shadow on " + root +
                   ")");
}

// The list is swapped out first, so a second call, such as the destructor's, finds nothing to
// release. One failed release is logged and the others still go ahead.
void VssShadowStrategy::dispose() {
  std::vector<std::pair<std::string, VssShadow>> taken;
  taken.swap(shadows_);
  for (const auto& [volume, shadow] : taken) {
    try {
      HypervVssShadow::releaseShadow(shadow, log_, context_);
    } catch (const std::exception& e) {
      log_.error("vss: releaseShadow threw for " + volume + ": " + e.what());
    }
  }
}

std::unique_ptr<HypervReadStrategy> pickReadStrategy(RunLogger& log, HypervPowerState state, const HypervVmInfo& vm,
                                                     const VssShadowContext& context) {
  switch (state) {
    case HypervPowerState::off:
    case HypervPowerState::saved:
      return std::make_unique<DirectVhdxStrategy>();
    case HypervPowerState::running:
    case HypervPowerState::paused:
      return std::make_unique<VssShadowStrategy>(vm.disks, log, context);
    case HypervPowerState::unknown:
      break;
  }
  // Reached for the unknown state: neither way of reading is chosen on a guess.
  throw HypervReadStrategyRefused(vm.name,
                                  "Could not determine power state; please retry or check the agent diagnostic log.");
}

}  // namespace corvane
