// Skipped and snoozed application updates.
#include "services/database/local_db.h"

namespace corvane {

// Only the presence of a row marks a version as skipped; isUpdateSkipped never reads skipped_at.
void LocalDb::markUpdateSkipped(const std::string& version) {
  db().insert("update_skip", Json{{"version", version}, {"skipped_at", IsoTime::utcNow().toIsoString()}},
              ConflictPolicy::replace);
}

bool LocalDb::isUpdateSkipped(const std::string& version) {
  return !db().query("SELECT version FROM update_skip WHERE version = ? LIMIT 1", {version}).empty();
}

// Each snooze is written under id 1, which lets getUpdateSnooze read one row without naming an id.
void LocalDb::setUpdateSnooze(SystemTime until) {
  db().insert("update_snooze", Json{{"id", 1}, {"snoozed_until", IsoTime::inUtc(until).toIsoString()}},
              ConflictPolicy::replace);
}

// No row, a value that is not text, empty text and text that does not parse all read as no snooze.
// A time already past is still returned, so the caller has to compare it with the clock.
std::optional<SystemTime> LocalDb::getUpdateSnooze() {
  auto rows = db().query("SELECT snoozed_until FROM update_snooze LIMIT 1");
  if (rows.empty()) return std::nullopt;
  const Json& v = rows.front()["snoozed_until"];
  if (!v.is_string() || v.get<std::string>().empty()) return std::nullopt;
  auto t = IsoTime::parse(v.get<std::string>());
  if (!t) return std::nullopt;
  return t->time;
}

}  // namespace corvane
