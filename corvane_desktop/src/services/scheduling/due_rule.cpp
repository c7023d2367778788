/*
 * Decides from a set's schedule and last run whether a run is owed now, and names the slot that
 * run would fill. isDue first picks the calendar test for the type (date, weekday, week parity or
 * day of month), then leaves the time of day to slotTestPasses, which builds today's slot through
 * parseTime and slotAt. Hourly sets skip the slot and measure real time since the last run.
 * scheduleKeyFor branches on the same lower-cased types but does not ask whether the set is due.
 * The functions keep no state between calls; the outcome depends on the arguments and the
 * process's time zone.
 */
#include "services/scheduling/due_rule.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

namespace corvane {

namespace {

std::tm localFields(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // The _r calls fill this caller-owned struct instead of a shared static one, so threads do not
  // overwrite each other's fields.
  std::tm out{};
  ::localtime_r(&secs, &out);
  return out;
}

std::tm utcFields(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
  ::gmtime_r(&secs, &out);
  return out;
}

// The calendar fields of a stored time in the form it was written: a time
// written with a zone reads in UTC, one without in local time.
std::tm fieldsOf(const IsoTime& t) { return t.utc ? utcFields(t.time) : localFields(t.time); }

// Local date-time from fields that may be out of range; mktime carries them
// over and settles summer time by itself.
SystemTime localTime(int year, int month, int day, std::int64_t hour, std::int64_t minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // Far beyond any real schedule; keeps the int fields from overflowing.
  tm.tm_hour = static_cast<int>(std::clamp<std::int64_t>(hour, -1000000, 1000000));
  tm.tm_min = static_cast<int>(std::clamp<std::int64_t>(minute, -1000000, 1000000));
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Accepts a text only if all of it is an optional sign and digits: "-5" gives -5, while "", "+"
// and " 9" give nothing.
std::optional<std::int64_t> parseSignedDecimal(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    // Tested before the multiplication, so the result stays at or below 10^15 + 9 and cannot
    // overflow.
    if (value > 100000000000000LL) return std::nullopt;  // not a number any schedule means
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// tm_wday counts from Sunday = 0; only Sunday needs moving, to 7.
int isoWeekday(const std::tm& tm) { return tm.tm_wday == 0 ? 7 : tm.tm_wday; }

std::string dateText(const std::tm& tm) {
  return std::to_string(tm.tm_year + 1900) + "-" + pad2(tm.tm_mon + 1) + "-" + pad2(tm.tm_mday);
}

// With a 9:00 slot at 09:15, a last run yesterday at 09:30 passes and one today at 09:05 does not.
// A set without a time gets midnight as its slot.
bool slotTestPasses(const BackupSet& set, SystemTime now) {
  const SystemTime slot = slotAt(now, parseTime(set.scheduleTime()));
  if (now < slot) return false;
  return !set.lastRun() || set.lastRun()->time < slot || lastRunInFuture(set, now);
}

}  // namespace

// Strictly greater: a time exactly at the margin is not in the future, nor is any past time.
bool datedInFuture(SystemTime t, SystemTime now) { return t - now > kFutureLastRunTolerance; }

bool lastRunInFuture(const BackupSet& set, SystemTime now) {
  return set.lastRun() && datedInFuture(set.lastRun()->time, now);
}

TimeOfDay parseTime(const std::optional<std::string>& text) {
  if (!text || text->find(':') == std::string::npos) return {};
  const std::string& s = *text;
  const std::size_t first = s.find(':');
  const std::size_t second = s.find(':', first + 1);
  const std::string hour = s.substr(0, first);
  const std::string minute = s.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  // Each half falls back to 0 by itself, so "ab:30" is 0:30. Ranges are not checked here; slotAt
  // carries the excess over.
  return TimeOfDay{parseSignedDecimal(hour).value_or(0), parseSignedDecimal(minute).value_or(0)};
}

std::string pad2(std::int64_t n) {
  std::string s = std::to_string(n);
  while (s.size() < 2) s.insert(s.begin(), '0');
  return s;
}

std::int64_t weekNumber(SystemTime now) {
  const std::tm today = localFields(now);
  const SystemTime newYear = localTime(today.tm_year + 1900, 1, 1, 0, 0);
  // Elapsed time truncated to whole days, as the rule counts it.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - newYear).count();
  const std::int64_t d = elapsed / 86400;
  const int w = isoWeekday(localFields(newYear));
  // 1 January 2026 is a Thursday (w = 4): on 12 January d = 11 gives 14 / 7 = 2, on the 13th 15 /
  // 7 rounds up to 3.
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(d + w - 1) / 7.0));
}

SystemTime slotAt(SystemTime now, const TimeOfDay& time) {
  const std::tm today = localFields(now);
  return localTime(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday, time.hour, time.minute);
}

bool isDue(const BackupSet& set, SystemTime now) {
  const std::string type = lower(set.scheduleType());
  const std::tm today = localFields(now);
  if (type == "manual" || type == "one_time") {
    if (!set.scheduleDate() || !set.scheduleTime()) return false;
    const std::tm date = fieldsOf(*set.scheduleDate());
    // Calendar days must match, so the set is no longer due once its date has passed.
    if (date.tm_year != today.tm_year || date.tm_mon != today.tm_mon || date.tm_mday != today.tm_mday) return false;
    return slotTestPasses(set, now);
  }
  if (type == "hourly") {
    // A last run ahead of now makes the difference negative, so the last test is needed to let the
    // set run.
    return !set.lastRun() || now - set.lastRun()->time >= std::chrono::hours(1) || lastRunInFuture(set, now);
  }
  if (type == "daily") return slotTestPasses(set, now);
  if (type == "weekly" || type == "biweekly") {
    // Without a stored day every weekday passes.
    if (set.scheduleDayOfWeek() && *set.scheduleDayOfWeek() != isoWeekday(today)) return false;
    // Only even weeks run: 12 January 2026 (week 2) passes, 5 January (week 1) does not.
    if (type == "biweekly" && weekNumber(now) % 2 != 0) return false;
    return slotTestPasses(set, now);
  }
  if (type == "monthly") {
    // A day the month lacks never matches: 31 gives no run in April.
    if (today.tm_mday != set.scheduleDayOfMonth().value_or(1)) return false;
    return slotTestPasses(set, now);
  }
  return false;
}

std::string scheduleKeyFor(const BackupSet& set, SystemTime now) {
  const std::string type = lower(set.scheduleType());
  const std::tm today = localFields(now);
  const std::string year = std::to_string(today.tm_year + 1900);
  if (type == "hourly") {
    const std::string key = "hourly:" + dateText(today) + "T" + pad2(today.tm_hour);
    // The hour the end of summer time repeats: its second pass is a slot of
    // its own (an hour of real time after the first), not one already run.
    const std::tm hourBefore = localFields(now - std::chrono::hours(1));
    const bool repeated = hourBefore.tm_hour == today.tm_hour && hourBefore.tm_mday == today.tm_mday &&
                          hourBefore.tm_isdst > 0 && today.tm_isdst == 0;
    return repeated ? key + " (repeated)" : key;
  }
  if (type == "weekly") return "weekly:" + year + "-W" + pad2(weekNumber(now));
  if (type == "biweekly") return "biweekly:" + year + "-W" + pad2(weekNumber(now));
  if (type == "monthly") return "monthly:" + year + "-" + pad2(today.tm_mon + 1);
  if (type == "manual" || type == "one_time") {
    if (set.scheduleDate()) return "onetime:" + dateText(fieldsOf(*set.scheduleDate()));
    return "manual:" + dateText(today);
  }
  // Unknown types also end here, although isDue never finds them due.
  return "daily:" + dateText(today);
}

}  // namespace corvane
