#pragma once
// A point in time as the models hold it: the instant plus the form it is
// written in. A time read from text without a zone stays a local time and is
// written back without one; a time read with "Z" or an offset is a UTC time
// and is written back with "Z". This keeps rows and JSON forms byte-stable
// when a model is read and written again. Plain value type; any thread.

#include <optional>
#include <string>

#include "common/time_format.h"

namespace corvane {

struct IsoTime {
  SystemTime time{};
  bool utc = false;

  static IsoTime localNow();
  static IsoTime utcNow();
  static IsoTime local(SystemTime t) { return {t, false}; }
  static IsoTime inUtc(SystemTime t) { return {t, true}; }

  IsoTime toLocal() const { return {time, false}; }
  IsoTime toUtc() const { return {time, true}; }

  // "2026-12-14T13:53:25.123" (local) or "2026-12-14T12:53:25.123Z" (UTC);
  // three more digits when the microseconds are not zero.
  std::string toIsoString() const;

  // Reads the date-time forms the system meets: "YYYY-MM-DDTHH:MM:SS" or with
  // a blank for the "T", an optional fraction, and an optional "Z" or
  // "+HH:MM"/"-HH:MM" (either makes it a UTC time); a plain "YYYY-MM-DD" is
  // local midnight. Anything else gives nothing.
  static std::optional<IsoTime> parse(const std::string& text);

  friend bool operator==(const IsoTime& a, const IsoTime& b) { return a.time == b.time && a.utc == b.utc; }
};

}  // namespace corvane
