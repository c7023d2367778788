/*
 * Derives values from the Hyper-V records and translates states between numbers, texts and the
 * enum. Input that is not recognised becomes an unknown value, never an error.
 */
#include "services/hyperv/hyperv_types.h"

#include <cctype>

namespace corvane {

// "D:\VMs\web\disk0.vhdx" gives "disk0.vhdx"; a path without a separator comes back whole.
std::string HypervDiskInfo::fileName() const {
  const char sep = path.find('\\') != std::string::npos ? '\\' : '/';
  auto at = path.find_last_of(sep);
  return at == std::string::npos ? path : path.substr(at + 1);
}

// Counts the attached files only: the parent of a differencing disk is not added.
std::int64_t HypervVmInfo::totalDiskBytes() const {
  std::int64_t total = 0;
  for (const auto& d : disks) total += d.sizeBytes;
  return total;
}

const char* toString(HypervStatus status) { return status == HypervStatus::available ? "available" : "notDetected"; }

const char* toString(HypervPowerState state) {
  switch (state) {
    case HypervPowerState::off: return "off";
    case HypervPowerState::running: return "running";
    case HypervPowerState::paused: return "paused";
    case HypervPowerState::saved: return "saved";
    case HypervPowerState::unknown: return "unknown";
  }
  return "unknown";
}

HypervPowerState powerStateOf(const std::string& stateText) {
  auto b = stateText.find_first_not_of(" \t\r\n");
  auto e = stateText.find_last_not_of(" \t\r\n");
  // Blank text has no first character to keep and becomes "", which ends as unknown.
  std::string t = b == std::string::npos ? "" : stateText.substr(b, e - b + 1);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // beyond ASCII can have.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t == "off") return HypervPowerState::off;
  if (t == "running") return HypervPowerState::running;
  if (t == "paused") return HypervPowerState::paused;
  if (t == "saved") return HypervPowerState::saved;
  return HypervPowerState::unknown;
}

// The spelling counts, because isRunning compares with "Running" exactly.
std::string stateTextOf(std::int64_t number) {
  switch (number) {
    case 2: return "Running";
    case 3: return "Off";
    case 6: return "Saved";
    case 9: return "Paused";
    case 10: return "Starting";
    case 11: return "Saving";
    case 13: return "FastSaved";
    default: return "Unknown (" + std::to_string(number) + ")";
  }
}

}  // namespace corvane
