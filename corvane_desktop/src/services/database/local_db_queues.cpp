// Schedule claims, the background runner's command queue and queued backup reports.
#include <chrono>

#include "services/database/local_db.h"

namespace corvane {

namespace {
std::string localNowText() { return IsoTime::localNow().toIsoString(); }
std::string utcNowText() { return IsoTime::utcNow().toIsoString(); }
// Local time text of a week ago; texts of one form sort chronologically.
std::string weekAgoLocalText() {
  return IsoTime::local(IsoTime::localNow().time - std::chrono::seconds(604800)).toIsoString();
}
}  // namespace

bool LocalDb::tryAcquireScheduleLock(const std::string& setId, const std::string& lockedBy,
                                     const std::string& scheduleKey) {
  auto& d = db();
  try {
    d.insert("scheduler_locks",
             Json{{"backup_set_id", setId}, {"schedule_key", scheduleKey}, {"locked_by", lockedBy},
                  {"locked_at", localNowText()}});
    return true;
  } catch (const DatabaseError& e) {
    // Only the unique key says "someone else owns this slot"; a busy or
    // broken database is an error the caller must see.
    if (e.isConstraint()) return false;
    throw;
  }
}

void LocalDb::releaseScheduleLock(const std::string& setId, const std::string& lockedBy,
                                  const std::string& scheduleKey) {
  db().execute("DELETE FROM scheduler_locks WHERE backup_set_id = ? AND schedule_key = ? AND locked_by = ?",
               {setId, scheduleKey, lockedBy});
}

void LocalDb::cleanScheduleLocks() {
  db().execute("DELETE FROM scheduler_locks WHERE locked_at < ? AND schedule_key <> ?",
               {weekAgoLocalText(), kRunLeaseScheduleKey});
}

std::vector<Json> LocalDb::pendingCommands() {
  auto rows = db().query("SELECT * FROM service_commands WHERE status = ? ORDER BY created_at ASC", {"pending"});
  for (auto& row : rows) {
    auto payload = row.find("payload");
    if (payload == row.end() || !payload->is_string()) continue;
    Json parsed = Json::parse(payload->get<std::string>(), nullptr, false);
    row["payload_parsed"] = (!parsed.is_discarded() && parsed.is_object()) ? parsed : Json::object();
  }
  return rows;
}

void LocalDb::markCommandProcessed(std::int64_t commandId, const std::string& result, const std::string& status) {
  db().execute("UPDATE service_commands SET status = ?, result = ?, processed_at = ? WHERE id = ?",
               {status, result, localNowText(), commandId});
}

void LocalDb::clearOldCommands() {
  db().execute("DELETE FROM service_commands WHERE status != ? AND processed_at < ?", {"pending", weekAgoLocalText()});
}

void LocalDb::enqueuePendingBackupReport(const std::string& jobId, const std::string& setId,
                                         const std::string& payloadJson, const std::optional<std::string>& error) {
  auto& d = db();
  // One transaction: a reader never sees the job without its report, and a
  // failed insert does not lose the report that was queued before.
  d.transaction([&] {
    d.execute("DELETE FROM pending_backup_reports WHERE job_id = ?", {jobId});
    d.insert("pending_backup_reports",
             Json{{"job_id", jobId}, {"backup_set_id", setId}, {"payload_json", payloadJson},
                  {"created_at", utcNowText()}, {"retry_count", 0}, {"last_error", error ? Json(*error) : Json()}});
  });
}

std::vector<Json> LocalDb::getPendingBackupReports() {
  return db().query("SELECT * FROM pending_backup_reports ORDER BY julianday(created_at) ASC, id ASC");
}

void LocalDb::markPendingBackupReportFailed(std::int64_t entryId, const std::string& error) {
  db().execute(
      "UPDATE pending_backup_reports SET retry_count = retry_count + 1, last_retry_at = ?, last_error = ? WHERE id = ?",
      {utcNowText(), error, entryId});
}

void LocalDb::deletePendingBackupReport(std::int64_t entryId) {
  db().execute("DELETE FROM pending_backup_reports WHERE id = ?", {entryId});
}

}  // namespace corvane
