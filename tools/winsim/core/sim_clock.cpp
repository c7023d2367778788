/*
 * Supplies the simulated host's time and converts time points to and from ISO-8601 UTC text.
 * simNow reads the clock settings in the host document it is given and uses parseIsoTime for a
 * frozen time.
 */
#include "core/sim_clock.h"

#include <cstdio>
#include <ctime>

namespace winsim {

SimTime simNow(const Json& host) {
  auto now = std::chrono::system_clock::now();
  if (host.is_object() && host.contains("clock") && host["clock"].is_object()) {
    const Json& c = host["clock"];
    // A frozen time wins over shift_ms when both are set.
    if (c.contains("frozen") && c["frozen"].is_string()) return parseIsoTime(c["frozen"].get<std::string>());
    if (c.contains("shift_ms") && c["shift_ms"].is_number_integer()) {
      return now + std::chrono::milliseconds(c["shift_ms"].get<std::int64_t>());
    }
  }
  return now;
}

std::string isoTime(SimTime t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // The fraction is counted in 100 ns ticks to fill seven digits: half a second is 5000000 ticks.
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count() / 100;
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ticks));
  return buf;
}

SimTime parseIsoTime(const std::string& text) {
  int y, mo, d, h, mi, s;
  int consumed = 0;
  // %n stores how far the scan got without adding to the count of six; that offset is where a
  // fraction may start.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6) {
    throw SimError("bad time: " + text);
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  auto t = std::chrono::system_clock::from_time_t(::timegm(&tm));
  std::size_t i = static_cast<std::size_t>(consumed);
  if (i < text.size() && text[i] == '.') {
    std::int64_t ns = 0;
    int digits = 0;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      if (digits < 9) ns = ns * 10 + (text[i] - '0');
    }
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and gains eight zeros, 500000000.
    // Digits after the ninth are skipped.
    for (; digits < 9; ++digits) ns *= 10;
    t += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns));
  }
  return t;
}

std::int64_t epochMs(SimTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace winsim
