#include "common/time_format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace corvane {

std::int64_t epochMillis(SystemTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SystemTime fromEpochMillis(std::int64_t ms) { return SystemTime(std::chrono::milliseconds(ms)); }

namespace {

// The calendar fields of `secs` seconds after the epoch, read as UTC.
void civilFields(std::int64_t secs, std::tm& tm) {
  std::int64_t days = secs / 86400;
  std::int64_t rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  tm.tm_year = static_cast<int>(date.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  tm.tm_hour = static_cast<int>(rest / 3600);
  tm.tm_min = static_cast<int>(rest / 60 % 60);
  tm.tm_sec = static_cast<int>(rest % 60);
}

bool sameFields(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// localtime_r()'s fields for `secs`. The C library takes a process-wide
// lock on every conversion, and a run writes a log line and a manifest time
// per file from several threads; each thread therefore keeps the UTC offset
// of the last minute it converted (checked at both ends of the minute, and
// only where the offset alone explains the library's fields) and works out
// the fields of other seconds of that minute itself.
void localFields(std::int64_t secs, std::tm& tm) {
  struct MinuteOffset {
    std::int64_t minute = INT64_MIN;
    bool usable = false;
    long offset = 0;
    std::string zone;  // TZ when it was taken: a changed zone is taken again
  };
  thread_local MinuteOffset cache;
  const std::int64_t minute = secs >= 0 ? secs / 60 : (secs - 59) / 60;
  const char* zone = std::getenv("TZ");
  const bool sameZone = zone ? cache.zone == zone : cache.zone == "\x01unset";
  if (cache.minute != minute || !sameZone) {
    cache.minute = minute;
    cache.zone = zone ? zone : "\x01unset";
    std::tm first{};
    std::tm last{};
    const std::time_t start = static_cast<std::time_t>(minute * 60);
    const std::time_t end = start + 59;
    cache.usable = localtime_r(&start, &first) && localtime_r(&end, &last) && first.tm_gmtoff == last.tm_gmtoff;
    if (cache.usable) {
      std::tm check{};
      civilFields(minute * 60 + first.tm_gmtoff, check);
      cache.usable = sameFields(check, first);
      civilFields(minute * 60 + 59 + last.tm_gmtoff, check);
      cache.usable = cache.usable && sameFields(check, last);
      cache.offset = first.tm_gmtoff;
    }
  }
  if (cache.usable) {
    civilFields(secs + cache.offset, tm);
    return;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &tm);
}

// Writes the time's text into `buf` and returns its length. A log line and
// a manifest entry per file take their time this way, without a text of
// its own.
std::size_t formatInto(char (&buf)[48], SystemTime t, bool utc) {
  auto us = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = us / 1000000;
  std::int64_t frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (utc) gmtime_r(&tt, &tm);
  else localFields(secs, tm);
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac / 1000));
  if (n < 0) n = 0;
  if (frac % 1000 != 0) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), "%03d", static_cast<int>(frac % 1000));
  }
  if (utc) buf[n++] = 'Z';
  return static_cast<std::size_t>(n);
}

std::string format(SystemTime t, bool utc) {
  char buf[48];
  return std::string(buf, formatInto(buf, t, utc));
}
}  // namespace

std::string localIsoString(SystemTime t) { return format(t, false); }
void appendLocalIsoString(std::string& out, SystemTime t) {
  char buf[48];
  out.append(buf, formatInto(buf, t, false));
}
std::string utcIsoString(SystemTime t) { return format(t, true); }

bool parseIsoString(const std::string& text, SystemTime& out) {
  int y, mo, d, h, mi, s;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6) {
    // A space between date and time is accepted as well.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6) return false;
  }
  std::size_t pos = static_cast<std::size_t>(consumed);
  std::int64_t micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 6) micros = micros * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return false;
    for (int i = digits; i < 6; ++i) micros *= 10;
  }
  bool utc = false;
  std::int64_t offsetSeconds = 0;
  if (pos < text.size()) {
    if (text[pos] == 'Z' && pos + 1 == text.size()) {
      utc = true;
    } else if ((text[pos] == '+' || text[pos] == '-') && text.size() - pos >= 6) {
      int oh = 0, om = 0;
      if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return false;
      utc = true;
      offsetSeconds = (oh * 3600 + om * 60) * (text[pos] == '+' ? 1 : -1);
    } else {
      return false;
    }
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  std::time_t secs = utc ? timegm(&tm) - offsetSeconds : mktime(&tm);
  out = SystemTime(std::chrono::seconds(secs)) + std::chrono::microseconds(micros);
  return true;
}

std::int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace corvane
