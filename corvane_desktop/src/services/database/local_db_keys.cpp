// Key-rotation progress and schedule, and the encryption audit log.
#include <cmath>

#include "services/database/local_db.h"

namespace corvane {

// Safe to repeat for a rotation already under way: the ignore policy leaves existing rows alone,
// so their status and error survive and only new manifests are added as pending. One transaction
// covers the whole list, so a row that throws leaves none of the others behind.
void LocalDb::seedDekRotationManifests(const std::vector<DekRotationManifest>& manifests,
                                       const std::string& rotationId) {
  auto& d = db();
  const std::string now = IsoTime::localNow().toIsoString();
  d.transaction([&] {
    for (const auto& m : manifests)
      d.insert("dek_rotation_progress",
               Json{{"rotation_id", rotationId}, {"set_id", m.setId}, {"destination", m.destination},
                    {"manifest_storage_key", m.manifestStorageKey}, {"status", "pending"}, {"error", nullptr},
                    {"updated_at", now}},
               ConflictPolicy::ignore);
  });
}

// Leaving out the error writes NULL, which clears one from an earlier attempt. The fresh
// updated_at also matters: activeDekRotationId and unfinishedDekRotationId use it to choose
// between rotations. When no row matches, nothing changes and nothing is reported.
void LocalDb::updateDekRotationStatus(const std::string& rotationId, const std::string& manifestStorageKey,
                                      const std::string& status, const std::optional<std::string>& error) {
  db().execute(
      "UPDATE dek_rotation_progress SET status = ?, error = ?, updated_at = ? "
      "WHERE rotation_id = ? AND manifest_storage_key = ?",
      {status, error ? Json(*error) : Json(), IsoTime::localNow().toIsoString(), rotationId, manifestStorageKey});
}

std::vector<Json> LocalDb::listDekRotationProgress(const std::string& rotationId) {
  return db().query("SELECT * FROM dek_rotation_progress WHERE rotation_id = ? ORDER BY manifest_storage_key ASC",
                    {rotationId});
}

// A failed row keeps its rotation open, just as a pending one does. Only open rows are ranked: a
// rotation whose open row dates from January loses to one with an open row from February, even if
// the first had another row marked done in March.
std::optional<std::string> LocalDb::activeDekRotationId() {
  auto rows = db().query(
      "SELECT rotation_id FROM dek_rotation_progress WHERE status IN (?, ?, ?) ORDER BY updated_at DESC LIMIT 1",
      {"pending", "in_progress", "failed"});
  if (rows.empty() || !rows.front()["rotation_id"].is_string()) return std::nullopt;
  return rows.front()["rotation_id"].get<std::string>();
}

// Finds a rotation whose rows are all done but were never removed by clearDekRotation. The sum
// counts the rows that are not done, so done, done gives 0 and qualifies, while done, failed gives
// 1 and does not. Among several, the one with the latest updated_at wins.
std::optional<std::string> LocalDb::unfinishedDekRotationId() {
  auto rows = db().query(
      "SELECT rotation_id FROM dek_rotation_progress GROUP BY rotation_id "
      "HAVING SUM(CASE WHEN status = ? THEN 0 ELSE 1 END) = 0 ORDER BY MAX(updated_at) DESC LIMIT 1",
      {"done"});
  if (rows.empty() || !rows.front()["rotation_id"].is_string()) return std::nullopt;
  return rows.front()["rotation_id"].get<std::string>();
}

void LocalDb::clearDekRotation(const std::string& rotationId) {
  db().execute("DELETE FROM dek_rotation_progress WHERE rotation_id = ?", {rotationId});
}

// Takes no rotation id, so matching rows go from every rotation. Done rows stay as a record of
// what was moved, and the set id protects another set's row with the same key.
void LocalDb::dropDekRotationManifests(const std::string& setId, const std::vector<std::string>& manifestStorageKeys) {
  auto& d = db();
  d.transaction([&] {
    for (const std::string& key : manifestStorageKeys) {
      d.execute("DELETE FROM dek_rotation_progress WHERE set_id = ? AND manifest_storage_key = ? AND status != ?",
                {setId, key, "done"});
    }
  });
}

// Each field is read on its own, so a missing column, a NULL or a value of the wrong type leaves
// just that field at its default. Enabled needs the integer 1; anything else reads as off.
DekRotationSchedule LocalDb::getDekRotationSchedule() {
  auto rows = db().query("SELECT * FROM dek_rotation_schedule LIMIT 1");
  DekRotationSchedule s;
  if (rows.empty()) return s;
  const Json& row = rows.front();
  auto days = row.find("dek_rotation_schedule_days");
  if (days != row.end() && days->is_number_integer()) s.days = days->get<std::int64_t>();
  auto enabled = row.find("dek_rotation_schedule_enabled");
  s.enabled = enabled != row.end() && enabled->is_number_integer() && enabled->get<std::int64_t>() == 1;
  auto last = row.find("dek_rotation_last_completed_at");
  if (last != row.end() && last->is_string()) s.lastCompletedAt = last->get<std::string>();
  auto next = row.find("dek_rotation_next_due_at");
  if (next != row.end() && next->is_string()) s.nextDueAt = next->get<std::string>();
  return s;
}

// The fixed id 1 with the replace policy keeps the table at a single row, which the getter's LIMIT
// 1 relies on. The whole row is rewritten: an empty lastCompletedAt or nextDueAt stores NULL over
// the earlier date, so pass on any value that should stay.
void LocalDb::setDekRotationSchedule(const DekRotationSchedule& s) {
  db().insert("dek_rotation_schedule",
              Json{{"id", 1},
                   {"dek_rotation_schedule_enabled", s.enabled ? 1 : 0},
                   {"dek_rotation_schedule_days", s.days},
                   {"dek_rotation_last_completed_at", s.lastCompletedAt ? Json(*s.lastCompletedAt) : Json()},
                   {"dek_rotation_next_due_at", s.nextDueAt ? Json(*s.nextDueAt) : Json()}},
              ConflictPolicy::replace);
}

// Mind the argument order: detail comes before the event type. An absent detail or metadata is
// stored as NULL, not as empty text.
void LocalDb::appendEncryptionAuditEvent(const std::optional<std::string>& detail, const std::string& eventType,
                                         const std::optional<std::string>& metadataJson, const std::string& outcome) {
  db().insert("encryption_audit_log",
              Json{{"timestamp", IsoTime::utcNow().toIsoString()},
                   {"event_type", eventType},
                   {"outcome", outcome},
                   {"detail", detail ? Json(*detail) : Json()},
                   {"metadata_json", metadataJson ? Json(*metadataJson) : Json()}});
}

std::vector<Json> LocalDb::listEncryptionAuditEvents() {
  // Ordered by time value, not text: a stamp carries microseconds only when
  // they are not zero, and "…25.123Z" sorts after "…25.123400Z" as text.
  return db().query(
      "SELECT * FROM encryption_audit_log ORDER BY julianday(timestamp) DESC, id DESC LIMIT ? OFFSET ?", {200, 0});
}

std::int64_t LocalDb::countEncryptionAuditEvents() {
  auto rows = db().query("SELECT COUNT(*) AS n FROM encryption_audit_log");
  if (rows.empty()) return 0;
  const Json& n = rows.front()["n"];
  if (n.is_number_integer()) return n.get<std::int64_t>();
  if (n.is_number_float()) return static_cast<std::int64_t>(std::trunc(n.get<double>()));
  return 0;
}

void LocalDb::clearEncryptionAuditLog() { db().execute("DELETE FROM encryption_audit_log"); }

}  // namespace corvane
