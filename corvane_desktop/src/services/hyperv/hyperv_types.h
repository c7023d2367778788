#pragma once
// What Hyper-V detection finds: virtual machines with their disks, whether
// Hyper-V is there, and a VM's power state as the read strategies see it.
// Plain immutable records; any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

struct HypervDiskInfo {
  std::string path{};                // as Hyper-V has it attached; may be a differencing .avhdx
  std::int64_t sizeBytes = 0;        // the file's length; 0 when it cannot be read
  std::int64_t maxSizeBytes = 0;     // the same file length
  std::string controllerType = "SCSI";
  int controllerNumber = 0;
  int controllerLocation = 0;
  std::string parentPath{};          // Get-VHD's ParentPath; empty for a base disk

  // The last component of `path`, split on "\" when it holds one, else on "/".
  std::string fileName() const;
  bool isDifferencing() const { return !parentPath.empty(); }
};

struct HypervVmInfo {
  std::string id{};
  std::string name{};
  std::string state{};               // "Running", "Off", ..., "Unknown (4)", "Unknown"
  int generation = 2;
  std::int64_t memoryMb = 0;
  int processorCount = 0;
  std::vector<HypervDiskInfo> disks{};

  bool isRunning() const { return state == "Running"; }
  std::int64_t totalDiskBytes() const;
};

enum class HypervStatus { available, notDetected };
enum class HypervPowerState { off, running, paused, saved, unknown };

const char* toString(HypervStatus status);
const char* toString(HypervPowerState state);
// From a VM's state text, trimmed and lower-cased: off, running, paused,
// saved; anything else unknown.
HypervPowerState powerStateOf(const std::string& stateText);
// The text of a numeric Get-VM state: 2 Running, 3 Off, 6 Saved, 9 Paused,
// 10 Starting, 11 Saving, 13 FastSaved, other n "Unknown (n)".
std::string stateTextOf(std::int64_t number);

}  // namespace corvane
