#pragma once
// The due rule and schedule keys: whether a backup set's scheduled run is due
// at a moment, and the name of the slot that run belongs to. The window's
// scheduler and the background runner both decide with these functions and
// claim the key in scheduler_locks, so a slot runs once whichever process
// sees it first.
//
// Every date and time of day is read in the process's local time zone at
// `now` (the slot, today's weekday and day of the month, the hour of an
// hourly key); the set's last run and now are compared as instants. The rule
// reads only the set's schedule type (lower-cased), time, day of week, day
// of month, one-time date and last run. A last run dated in the future
// (lastRunInFuture) counts as no run at all.
//
// Pure functions; any thread (the local time zone is read with localtime_r).
// Cost: a few calendar conversions per call.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/clock_tolerance.h"
#include "common/time_format.h"
#include "models/backup_set.h"

namespace corvane {

struct TimeOfDay {
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// "H:M": the parts before the first and second ":" read as decimal integers
// (an optional sign allowed), each 0 when it is not one; (0, 0) for no text
// or text without ":".
TimeOfDay parseTime(const std::optional<std::string>& text);

// The number padded on the left with "0" to at least two characters.
std::string pad2(std::int64_t n);

// The week number of now: ceil((d + w - 1) / 7), d the whole days elapsed
// since local midnight of 1 January of now's year, w the weekday of that
// 1 January (1 = Monday ... 7 = Sunday).
std::int64_t weekNumber(SystemTime now);

// Today (at now) at the time of day; out-of-range values carry over
// (hour 24 is the next midnight, hour -1 the previous day's 23:00).
SystemTime slotAt(SystemTime now, const TimeOfDay& time);

// A last run dated further ahead of now than this was written under a clock
// that was ahead (or now's clock was set back): it counts as no run in any
// slot, or the set would not run again until the clock reaches that date.
// The margin keeps a run that just ended, on a clock a little behind its
// writer's, from being taken for one that never happened. It is the one
// margin restore points are ordered by too (clock_tolerance.h): a run the
// schedule takes for one in the future is never the newest point.
inline constexpr std::chrono::minutes kFutureLastRunTolerance = kClockAheadTolerance;
// True when `t` lies more than that margin after now.
bool datedInFuture(SystemTime t, SystemTime now);
bool lastRunInFuture(const BackupSet& set, SystemTime now);

bool isDue(const BackupSet& set, SystemTime now);

// The key of the slot a due run at now belongs to: "hourly:D" + "T" + HH
// (with " (repeated)" after it in the second pass of the hour that the end
// of summer time repeats),
// "daily:D", "weekly:YYYY-Www", "biweekly:YYYY-Www", "monthly:YYYY-MM",
// "onetime:<the one-time date>" or "manual:D", D being now's date.
std::string scheduleKeyFor(const BackupSet& set, SystemTime now);

}  // namespace corvane
