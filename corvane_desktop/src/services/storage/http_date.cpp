/*
 * Formats a time as UTC text in two layouts, both built from utcCalendar(), so they agree to the
 * second.
 */
#include "services/storage/http_date.h"

#include <cstdio>
#include <ctime>

namespace corvane {

namespace {

std::tm utcCalendar(SystemTime t) {
  // Floor rounds to the earlier second even before 1970: -0.5 s becomes -1, where a plain cast
  // would give 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::string amzDate(SystemTime t) {
  std::tm tm = utcCalendar(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string rfc1123Date(SystemTime t) {
  // Fixed English names, indexed from 0 by tm_wday and tm_mon, keep the text independent of the
  // process locale.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = utcCalendar(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace corvane
