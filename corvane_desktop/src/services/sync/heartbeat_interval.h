#pragma once
// The heartbeat's interval: the "heartbeat_interval_minutes" setting (60 when
// there is none) clamped to 5 ... 1440 minutes, so a mistyped or hostile
// value can neither flood the backend nor silence the device for days.

#include <chrono>
#include <cstdint>
#include <optional>

namespace corvane {

inline constexpr std::int64_t kHeartbeatMinMinutes = 5;
inline constexpr std::int64_t kHeartbeatMaxMinutes = 1440;
inline constexpr std::int64_t kHeartbeatDefaultMinutes = 60;

inline std::chrono::minutes heartbeatInterval(std::optional<std::int64_t> settingMinutes) {
  std::int64_t m = settingMinutes.value_or(kHeartbeatDefaultMinutes);
  if (m < kHeartbeatMinMinutes) m = kHeartbeatMinMinutes;
  if (m > kHeartbeatMaxMinutes) m = kHeartbeatMaxMinutes;
  return std::chrono::minutes(m);
}

}  // namespace corvane
