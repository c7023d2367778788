// The rotation schedule: one row in the local database, times stored as
// UTC ISO-8601 text.
#include <chrono>

#include "services/database/local_db.h"
#include "services/rotation/dek_rotation_service.h"

namespace corvane {

namespace {

// Absent, empty and unparsable text all come back as nullopt, so a damaged time reads as never
// set.
std::optional<SystemTime> parseTime(const std::optional<std::string>& text) {
  SystemTime t{};
  if (!text || text->empty() || !parseIsoString(*text, t)) return std::nullopt;
  return t;
}

std::optional<std::string> nextDue(bool enabled, std::int64_t days, SystemTime from) {
  // Zero days means no due time even while enabled.
  if (!enabled || days <= 0) return std::nullopt;
  return utcIsoString(from + std::chrono::hours(24) * days);
}

}  // namespace

DekRotationScheduleInfo DekRotationService::getSchedule() {
  DekRotationSchedule row = db_.getDekRotationSchedule();
  return {row.enabled, row.days, parseTime(row.lastCompletedAt), parseTime(row.nextDueAt)};
}

void DekRotationService::setSchedule(std::int64_t days, bool enabled) {
  if (days < 0) days = 0;
  DekRotationSchedule row = db_.getDekRotationSchedule();
  const std::optional<SystemTime> last = parseTime(row.lastCompletedAt);
  row.days = days;
  row.enabled = enabled;
  // Counted from the last completion, not from today: with 30 days and a completion 40 days ago,
  // the due time lies 10 days in the past. With no completion on record, each call restarts the
  // count from now.
  row.nextDueAt = nextDue(enabled, days, last.value_or(options_.clock()));
  db_.setDekRotationSchedule(row);
}

bool DekRotationService::isDueNow() { return getSchedule().isDueAt(options_.clock()); }

// runRotation calls this once the previous key has been dropped, and only logs an exception from
// it.
void DekRotationService::completeDekRotation() {
  DekRotationSchedule row = db_.getDekRotationSchedule();
  const SystemTime now = options_.clock();
  row.lastCompletedAt = utcIsoString(now);
  row.nextDueAt = nextDue(row.enabled, row.days, now);
  db_.setDekRotationSchedule(row);
}

}  // namespace corvane
