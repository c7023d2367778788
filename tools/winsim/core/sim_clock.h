#pragma once
// The simulated host's clock: real time unless host.json freezes it
// ("clock": {"frozen": "<ISO-8601 UTC>"}) or shifts it ("clock": {"shift_ms": n}).

#include <chrono>
#include <string>

#include "core/sim_root.h"

namespace winsim {

using SimTime = std::chrono::system_clock::time_point;

SimTime simNow(const Json& host);
// "2026-12-14T19:52:56.1234567Z" (seven fraction digits, as .NET's "o").
std::string isoTime(SimTime t);
// Parses "YYYY-MM-DDTHH:MM:SS[.fff...]Z"; raises SimError otherwise.
SimTime parseIsoTime(const std::string& text);
std::int64_t epochMs(SimTime t);

}  // namespace winsim
