#include "services/orchestration/pending_report_queue.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "api/api_exception.h"
#include "services/orchestration/orchestration_log.h"
#include "services/orchestration/run_lease.h"
#include "services/scheduling/row_holder.h"

namespace corvane {

namespace {

std::string textOf(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return "";
}

std::optional<SystemTime> timeOf(const Json& row, const char* key) {
  const std::string text = textOf(row, key);
  SystemTime t;
  if (text.empty() || !parseIsoString(text, t)) return std::nullopt;
  return t;
}

constexpr const char* kPostLockKey = "report-post";

std::string lockRowOf(std::int64_t id) { return "pending-report-" + std::to_string(id); }

// A failure after which the other rows would fail the same way, one slow
// attempt each: the service out of reach, or the sign-in lost.
std::optional<std::string> stopsThePass(const std::exception& e) {
  if (const auto* unavailable = dynamic_cast<const ServiceUnavailableError*>(&e)) {
    if (unavailable->unreachable()) return std::string("the account service cannot be reached");
  }
  if (dynamic_cast<const SignInExpiredError*>(&e)) return std::string("the sign-in has expired");
  if (dynamic_cast<const DeviceNotRegisteredError*>(&e)) {
    return std::string("this device is no longer registered with the account");
  }
  return std::nullopt;
}

// A refusal the backend will answer the same way however often it is asked:
// the account service's own error document refusing this report (400, 422).
// A 404, 403, 407 or 413 may come from a proxy or gateway in front of it, and
// any answer without the service's error document may too: those leave the
// report queued, as a failure.
bool refusedForGood(const ApiException& e) {
  return (e.statusCode() == 400 || e.statusCode() == 422) && e.serviceDocument();
}

}  // namespace

bool PendingReportQueue::queuedHere(const std::string& deviceId, const std::string& setId,
                                    const std::set<std::string>& earlierIds) {
  // Only this machine's processes queue into its database, so a row is
  // another machine's only in a database copied from it: there the kept
  // keys cannot be opened and the sets are marked as made elsewhere.
  if (earlierIds.contains(deviceId)) return true;
  if (setId.empty()) return false;
  const std::optional<BackupSet> set = db_.getBackupSet(setId);
  return set && !set->ownedByAnotherDevice();
}

PendingReportQueue::PendingReportQueue(LocalDb& db, BackupApiClient& api, const runtime::Clock& clock)
    : db_(db), api_(api), clock_(clock), owner_(RunLease::holderText("report-retry-" + std::to_string(::getpid()))) {}

std::chrono::milliseconds PendingReportQueue::backoffAfter(std::int64_t failures, const PendingRetryOptions& options) {
  if (failures <= 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds wait = options.firstBackoff;
  for (std::int64_t i = 1; i < failures && wait < options.maxBackoff; ++i) wait *= 2;
  return std::min(wait, options.maxBackoff);
}

// The lease stamps last_retry_at and clears last_error: a row whose attempt
// is under way has no outcome yet, and every attempt that ends writes one
// (markFailed) or deletes the row. So a recent last_retry_at with an error
// is a finished attempt, and one without is a post under way.
bool PendingReportQueue::lease(std::int64_t id, const std::string& cutoff, const std::string& now,
                               bool afterFinishedAttempt) {
  bool taken = false;
  Database& d = db_.db();
  d.transaction([&] {
    taken = d.execute(
                "UPDATE pending_backup_reports SET last_retry_at = ?, last_error = NULL WHERE id = ? AND "
                "(last_retry_at IS NULL OR last_retry_at = '' OR julianday(last_retry_at) <= julianday(?) OR "
                "(? AND last_error IS NOT NULL))",
                {now, id, cutoff, afterFinishedAttempt ? 1 : 0}) == 1;
    if (!taken) return;
    // The holder is named, so a pass elsewhere can tell a post under way
    // from one whose process died.
    d.execute(
        "INSERT INTO scheduler_locks (backup_set_id, schedule_key, locked_by, locked_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(backup_set_id, schedule_key) DO UPDATE SET locked_by = excluded.locked_by, "
        "locked_at = excluded.locked_at",
        {lockRowOf(id), kPostLockKey, owner_, now});
  });
  return taken;
}

bool PendingReportQueue::takeOverDeadLease(std::int64_t id, const std::string& now) {
  bool taken = false;
  std::string holder;
  Database& d = db_.db();
  d.transaction([&] {
    const auto rows = d.query(
        "SELECT locked_by, locked_at FROM scheduler_locks WHERE backup_set_id = ? AND schedule_key = ?",
        {lockRowOf(id), kPostLockKey});
    if (rows.empty()) return;  // an older version's post: its holder is unknown
    holder = rows.front().value("locked_by", "");
    if (holder == owner_ || RunLease::holderIsAlive(holder, rowTime(rows.front().value("locked_at", "")))) return;
    // Only a post under way (no outcome written yet) is taken over.
    taken = d.execute("UPDATE pending_backup_reports SET last_retry_at = ?, last_error = NULL WHERE id = ? AND "
                      "last_error IS NULL",
                      {now, id}) == 1;
    if (!taken) return;
    d.execute("UPDATE scheduler_locks SET locked_by = ?, locked_at = ? WHERE backup_set_id = ? AND schedule_key = ?",
              {owner_, now, lockRowOf(id), kPostLockKey});
  });
  if (taken) {
    logReportRetry("id=" + std::to_string(id) + ": taking over the post of " + RunLease::shownOwner(holder) +
                   " (its process is gone)");
  }
  return taken;
}

void PendingReportQueue::releaseLease(std::int64_t id) {
  try {
    db_.db().execute("DELETE FROM scheduler_locks WHERE backup_set_id = ? AND schedule_key = ? AND locked_by = ?",
                     {lockRowOf(id), kPostLockKey, owner_});
  } catch (const std::exception& e) {
    logReportRetry("id=" + std::to_string(id) + ": releasing the post lease failed: " + e.what());
  }
}

void PendingReportQueue::markFailed(std::int64_t id, const std::string& error, const std::string& now) {
  db_.db().execute(
      "UPDATE pending_backup_reports SET retry_count = retry_count + 1, last_retry_at = ?, last_error = ? WHERE id = ?",
      {now, error, id});
}

void PendingReportQueue::drop(const PendingRowResult& row) {
  db_.deletePendingBackupReport(row.id);
  logReportRetry("dropped id=" + std::to_string(row.id) + " job=" + row.jobId + ": " + row.detail);
}

PendingRetryPass PendingReportQueue::retryPass(const PendingRetryOptions& options,
                                               const std::function<void(const PendingRowResult&)>& onRow) {
  PendingRetryPass pass;
  const std::vector<Json> rows = db_.getPendingBackupReports();
  pass.read = static_cast<int>(rows.size());
  if (rows.empty()) return pass;
  logReportRetry("processing " + std::to_string(rows.size()) + " pending report(s)");
  const std::optional<std::string> deviceId = db_.getSetting("device_id");
  // The device ids this installation held before (read once, when a row
  // names another id than the current one).
  std::optional<std::set<std::string>> earlierIds;

  for (const Json& row : rows) {
    PendingRowResult result;
    result.id = row.value("id", std::int64_t{0});
    result.jobId = textOf(row, "job_id");
    result.setId = textOf(row, "backup_set_id");
    const SystemTime now = clock_.now();
    const std::string nowText = utcIsoString(now);
    bool leased = false;
    try {
      const auto created = timeOf(row, "created_at");
      if (!pass.stoppedBecause.empty()) {
        result.outcome = PendingRowOutcome::notTried;
        result.detail = "not tried: " + pass.stoppedBecause;
      } else if (created && now - *created > options.maxAge) {
        result.outcome = PendingRowOutcome::dropped;
        result.detail = "queued more than 7 days ago";
        drop(result);
      } else {
        Json body = Json::parse(textOf(row, "payload_json"), nullptr, false);
        const bool hasDevice = body.is_object() && body.contains("device_id") && body["device_id"].is_string();
        const std::int64_t failures = row.value("retry_count", std::int64_t{0});
        const auto lastTry = timeOf(row, "last_retry_at");
        const auto wait = options.backoff ? std::max(backoffAfter(failures, options), options.lease) : options.lease;
        bool anotherDevices = false;
        if (hasDevice && body["device_id"].get<std::string>() != deviceId.value_or("")) {
          if (!earlierIds) earlierIds = db_.keptDeviceIds();
          const std::string queuedAs = body["device_id"].get<std::string>();
          if (queuedHere(queuedAs, result.setId, *earlierIds)) {
            // This machine's report, queued before its device id changed (a
            // new sign-in, the device removed at the account): it goes as
            // this device's, under the id the account knows now.
            if (deviceId && !deviceId->empty()) {
              body["device_id"] = *deviceId;
              logReportRetry("id=" + std::to_string(result.id) + ": queued under this machine's earlier device id " +
                             queuedAs + "; sent as " + *deviceId);
            }
          } else {
            anotherDevices = true;
          }
        }
        if (anotherDevices) {
          result.outcome = PendingRowOutcome::otherDevice;
          result.detail = "queued by another device";
        } else if (lastTry && now - *lastTry < wait && wait > options.lease) {
          result.outcome = PendingRowOutcome::waiting;
          result.detail = "backing off after " + std::to_string(failures) + " failed attempt(s)";
        } else if (!(leased = lease(result.id, utcIsoString(now - options.lease), nowText, !options.backoff) ||
                             takeOverDeadLease(result.id, nowText))) {
          result.outcome = PendingRowOutcome::leased;
          result.detail = options.backoff ? "being posted elsewhere, or tried less than " +
                                                std::to_string(options.lease.count() / 60000) + " minutes ago"
                                          : "being posted elsewhere";
        } else {
          try {
            if (!body.is_object()) throw FormatError("queued report body is not a JSON object");
            api_.sendBackupReport(body, result.jobId);
            db_.deletePendingBackupReport(result.id);
            result.outcome = PendingRowOutcome::posted;
            logReportRetry("resubmitted id=" + std::to_string(result.id) + " ok");
          } catch (const ApiException& e) {
            result.detail = e.what();
            if (refusedForGood(e)) {
              result.outcome = PendingRowOutcome::dropped;
              result.detail = "refused by the backend: " + std::string(e.what());
              drop(result);
            } else {
              result.outcome = PendingRowOutcome::failed;
              markFailed(result.id, result.detail, utcIsoString(clock_.now()));
              logReportRetry("id=" + std::to_string(result.id) + " still failing: " + result.detail);
              if (auto why = stopsThePass(e)) {
                pass.stoppedBecause = *why;
                logReportRetry("not trying the other rows now: " + *why);
              }
            }
          } catch (const std::exception& e) {
            result.outcome = PendingRowOutcome::failed;
            result.detail = e.what();
            markFailed(result.id, result.detail, utcIsoString(clock_.now()));
            logReportRetry("id=" + std::to_string(result.id) + " still failing: " + result.detail);
            if (auto why = stopsThePass(e)) {
              pass.stoppedBecause = *why;
              logReportRetry("not trying the other rows now: " + *why);
            }
          }
        }
      }
    } catch (const std::exception& e) {
      // The database failed on this row; it stays for the next pass.
      result.outcome = PendingRowOutcome::failed;
      result.detail = e.what();
      logReportRetry("id=" + std::to_string(result.id) + " could not be processed: " + e.what());
    }
    if (leased) releaseLease(result.id);
    switch (result.outcome) {
      case PendingRowOutcome::posted: ++pass.posted; break;
      case PendingRowOutcome::failed: ++pass.failed; break;
      case PendingRowOutcome::dropped: ++pass.dropped; break;
      default: ++pass.left; break;
    }
    if (onRow) onRow(result);
    pass.rows.push_back(std::move(result));
  }
  return pass;
}

}  // namespace corvane
