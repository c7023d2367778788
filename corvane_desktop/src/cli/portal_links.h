#pragma once
// Addresses of the customer portal that the command line points users to
// for what it cannot do itself (device and team management).

namespace corvane {

inline constexpr const char* kPortalDevicesUrl = "https://portal.corvane.example/devices";
inline constexpr const char* kPortalTeamUrl = "https://portal.corvane.example/team";

}  // namespace corvane
