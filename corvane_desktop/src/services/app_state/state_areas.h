#pragma once
// StateAreas: which parts of the application state a change notification
// covers, so a page can skip its work when its part did not change. Every
// notification carries at least one area; a listener that ignores them sees
// the same calls as before. A plain value; any thread.
//
//  sets           backupSets, setSyncInProgress
//  jobs           recentJobs, activeJobs (a run started or ended),
//                 externalRunningJobIds
//  progress       the live jobs' progress and phase texts
//  settings       the settings snapshot (tokens included), autostart errors
//  devices        registeredDevices, devicesLoading, devicesError
//  restores       the restores under way and their progress
//  heartbeat      heartbeatInFlight, lastHeartbeatAt, pendingDirectiveResults
//  serviceStatus  serviceStatus (a probe under way shows "checking")
//  connectivity   lastConnectivityResult, isTestingConnectivity
//  capabilities   the four detection statuses and the Hyper-V machines
//  session        initialized, authExpired, a sign-in or sign-out as a whole

#include <cstdint>
#include <string>
#include <utility>

namespace corvane {

enum class StateArea : std::uint32_t {
  sets = 1u << 0,
  jobs = 1u << 1,
  progress = 1u << 2,
  settings = 1u << 3,
  devices = 1u << 4,
  restores = 1u << 5,
  heartbeat = 1u << 6,
  serviceStatus = 1u << 7,
  connectivity = 1u << 8,
  capabilities = 1u << 9,
  session = 1u << 10,
};

class StateAreas {
 public:
  constexpr StateAreas() = default;
  constexpr StateAreas(StateArea area) : bits_(static_cast<std::uint32_t>(area)) {}  // NOLINT: implicit on purpose

  static constexpr StateAreas all() { return StateAreas((1u << 11) - 1); }

  constexpr bool has(StateArea area) const { return (bits_ & static_cast<std::uint32_t>(area)) != 0; }
  // True when any area of `other` is among these.
  constexpr bool any(StateAreas other) const { return (bits_ & other.bits_) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr std::uint32_t bits() const { return bits_; }

  constexpr StateAreas operator|(StateAreas other) const { return StateAreas(bits_ | other.bits_); }
  constexpr StateAreas& operator|=(StateAreas other) {
    bits_ |= other.bits_;
    return *this;
  }
  constexpr bool operator==(const StateAreas& other) const = default;

  // "sets|jobs" in the order of the enumeration; "none" when empty.
  std::string toString() const;

 private:
  constexpr explicit StateAreas(std::uint32_t bits) : bits_(bits) {}
  std::uint32_t bits_ = 0;
};

constexpr StateAreas operator|(StateArea a, StateArea b) { return StateAreas(a) | StateAreas(b); }

}  // namespace corvane
