#include "models/iso_time.h"

#include <cctype>
#include <chrono>

namespace corvane {

namespace {

std::chrono::system_clock::time_point nowMicros() {
  // Times are held to the microsecond, like everything the system writes.
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

bool isDateOnly(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

}  // namespace

IsoTime IsoTime::localNow() { return {nowMicros(), false}; }
IsoTime IsoTime::utcNow() { return {nowMicros(), true}; }

std::string IsoTime::toIsoString() const { return utc ? utcIsoString(time) : localIsoString(time); }

std::optional<IsoTime> IsoTime::parse(const std::string& text) {
  std::string candidate = isDateOnly(text) ? text + "T00:00:00" : text;
  SystemTime t;
  if (!parseIsoString(candidate, t)) return std::nullopt;
  // A zone designator follows the seconds (and fraction): "Z" or a signed offset.
  bool utc = false;
  if (candidate.size() > 19) {
    std::string tail = candidate.substr(19);
    utc = tail.find('Z') != std::string::npos || tail.find('+') != std::string::npos ||
          tail.find('-') != std::string::npos;
  }
  return IsoTime{t, utc};
}

}  // namespace corvane
