#pragma once
// Time stamps as the system writes them in logs, the database and manifests.

#include <chrono>
#include <cstdint>
#include <string>

namespace corvane {

using SystemTime = std::chrono::system_clock::time_point;

// Milliseconds since 1970-01-01 00:00 UTC, rounded down.
std::int64_t epochMillis(SystemTime t);
SystemTime fromEpochMillis(std::int64_t ms);

// "2026-12-14T13:53:25.123" in local time; ".123456" when the microsecond
// part is not zero. No zone designator.
std::string localIsoString(SystemTime t);
// The same text put at the end of `out`.
void appendLocalIsoString(std::string& out, SystemTime t);
// The same form in UTC followed by "Z".
std::string utcIsoString(SystemTime t);
// Reads either form (and a plain date-time without fraction); returns false
// when the text is not such a time.
bool parseIsoString(const std::string& text, SystemTime& out);

// Whole milliseconds elapsed on the steady clock since `start`, rounded
// down: how run and phase durations are measured and reported.
std::int64_t millisecondsSince(std::chrono::steady_clock::time_point start);

}  // namespace corvane
