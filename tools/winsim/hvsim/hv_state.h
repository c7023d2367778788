#pragma once
// hyperv.json: the simulated Hyper-V host.
//
// {
//   "installed": true,                       (Get-WindowsFeature ... .Installed)
//   "optional_feature_state": "Enabled",     (Get-WindowsOptionalFeature ... .State)
//   "vms": [{
//     "id", "name", "state" (2 Running, 3 Off, 6 Saved, 9 Paused), "generation",
//     "memory_startup_mb", "processors", "path" (the configuration folder),
//     "drives": [{"controller_type", "controller_number", "controller_location",
//                 "path" (the current leaf: base disk or newest .avhdx)}],
//     "checkpoints": [{"id", "name", "parent_id", "created",
//                      "files": [{"drive", "frozen", "file"}]}],   creation order
//     "current_checkpoint": id or ""
//   }],
//   "pending_merges": [{"checkpoint_id", "vm_id", "due_ms" | "listings_left"}]
// }
// A checkpoint freezes each drive's leaf ("frozen") and gives the drive a new
// empty differencing file ("file"). Removing it merges "file" into "frozen",
// repoints what used "file" (the drive, a later checkpoint, the next
// differencing file) and deletes it.
//
// Every change goes through SimRoot::update (exclusive lock, atomic replace).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sim_root.h"

namespace winsim::hv {

inline constexpr const char* kStateFile = "hyperv.json";

struct DiskSpec {
  std::string fileName = "disk0.vhdx";
  std::uint64_t bytes = 1 << 20;
  std::uint64_t seed = 1;
  std::uint64_t templateSeed = 0;
  std::string controllerType = "SCSI";
  int controllerNumber = 0;
  int controllerLocation = 0;
  bool createFile = true;  // false: the drive names a file that is not there
};

struct VmSpec {
  std::string name{};
  std::string id{};    // empty: a new GUID
  int state = 3;       // Off
  int generation = 2;
  int memoryMb = 2048;
  int processors = 2;
  std::string folder{};  // empty: D:\VMs\<name>
  std::vector<DiskSpec> disks = {DiskSpec{}};
};

// Adds a VM with its disk files; returns its id.
std::string addVm(const SimRoot& root, const VmSpec& spec);
// Sets a VM's numeric state.
void setVmState(const SimRoot& root, const std::string& vmId, int state);

// Checkpoint-VM: returns the new checkpoint's id; raises SimError for an unknown VM.
std::string checkpointVm(const SimRoot& root, const std::string& vmId, const std::string& name);

// Remove-VMSnapshot of one checkpoint: merges at once, or after the delay of
// the "merge_delay" knob ({"ms": n} or {"listings": n}). Raises SimError for
// an unknown id.
void removeCheckpoint(const SimRoot& root, const std::string& checkpointId);

// Completes pending merges that are due. `listing`: this call lists
// checkpoints (counts down "listings_left" after completing those at 0).
void completeDueMerges(const SimRoot& root, bool listing);

// Lookups in a loaded document.
const Json* findVm(const Json& doc, const std::string& id);
// The VM and checkpoint of a checkpoint id.
std::optional<std::pair<const Json*, const Json*>> findCheckpoint(const Json& doc, const std::string& id);

}  // namespace winsim::hv
