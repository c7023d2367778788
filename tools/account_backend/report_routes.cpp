// Backup reports, the organisation's usage report and the recipients of
// notification e-mails. Sending mail is simulated: every message the hosted
// backend would send lands in the outbox table, where tests and demos can read it.

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "account_backend/backend_context.h"

namespace corvane::standin {

namespace {

// Records one message as an outbox row stamped by ctx.nextStamp(). It takes no lock itself: each
// caller already holds ctx.mu, a std::mutex that must not be locked twice by one thread.
void mail(BackendContext& ctx, const std::string& kind, const std::string& to, const std::string& subject) {
  ctx.db.run("INSERT INTO outbox(kind, recipient, subject, created_at) VALUES (?, ?, ?, ?)",
             json::array({kind, to, subject, ctx.nextStamp()}));
}

// Picks the account's addresses that want mail for this status, oldest entry first. "failed" reads
// notify_on_failure and "warning" reads notify_on_warning, while every other status, "success" or
// not, falls through to notify_on_success. Runs under the caller's ctx.mu.
json accountRecipients(BackendContext& ctx, const std::string& userId, const std::string& status) {
  // A column name cannot be bound as a parameter, so it is joined into the SQL text. That works
  // only because flag is one of these three literals and never text from the request.
  std::string flag = status == "failed" ? "notify_on_failure" : status == "warning" ? "notify_on_warning" : "notify_on_success";
  json out = json::array();
  for (const auto& row : ctx.db.query("SELECT email FROM notification_emails WHERE user_id = ? AND " + flag +
                                          " = 1 ORDER BY created_at",
                                      json::array({userId}))) {
    out.push_back(row["email"]);
  }
  return out;
}

// Merges two sources into one answer: identity, status and mail fields come from the table
// columns, while the counters come from the posted body that sendReport stored as text. The list
// of reports passes withDetails as false to leave out the per-file data; the lookup of one report
// passes true.
json summaryOf(const json& row, bool withDetails) {
  json body = parseJsonText(row["body"], json::object());
  json counts = body.value("counts", json::object());
  // A missing counter, or a "counts" that is not an object, reads as 0. The type check has to come
  // first because value() throws on anything but an object.
  auto count = [&](const char* k) { return counts.is_object() ? counts.value(k, 0) : 0; };
  json out = {{"id", row["id"]},
              {"backup_set_id", row["backup_set_id"]},
              {"backup_set_name", row["backup_set_name"]},
              {"status", row["status"]},
              {"completed_at", row["completed_at"]},
              {"destination_label", body.value("destination_label", json(nullptr))},
              {"total_files", count("total")},
              {"total_bytes", body.value("total_bytes", 0)},
              {"bytes_uploaded", body.value("bytes_uploaded", 0)},
              {"files_new", count("new")},
              {"files_modified", count("modified")},
              {"files_deleted", count("deleted")},
              {"files_unchanged", count("unchanged")},
              {"files_failed", count("failed")},
              {"files_skipped", count("skipped")},
              {"files_moved", count("moved")},
              {"email_sent_at", row["email_sent_at"]},
              {"email_recipients", parseJsonText(row["email_recipients"], json::array())}};
  // A detail the client did not post appears as null, so the keys are present in every detailed
  // answer.
  if (withDetails) {
    for (const char* k : {"files", "destinations", "counts", "error_message", "started_at", "duration_ms", "device_id"}) {
      out[k] = body.value(k, json(nullptr));
    }
    // The per-file log under the name the window reads, beside the posted "files".
    json files = body.value("files", json::array());
    // Unlike "files", which can be null here, "file_details" is an array in every case, so a
    // reader can loop over it without a check.
    out["file_details"] = files.is_array() ? files : json::array();
  }
  return out;
}

// Shared last step of sendReport and resendReport: writes one outbox row per recipient, then notes
// the delivery on the report. The recipients are stored as JSON text, which summaryOf parses back
// into "email_recipients". The caller holds ctx.mu and has already made sure that the report
// exists.
Reply deliver(BackendContext& ctx, const std::string& reportId, const json& recipients, const std::string& name) {
  std::string now = ctx.nextStamp();
  for (const auto& r : recipients) mail(ctx, "backup_report", r, "Backup report: " + name);
  // With no recipients the row keeps its earlier email_sent_at and email_recipients, so a report
  // that was never mailed does not look as if it had been.
  if (!recipients.empty()) {
    ctx.db.run("UPDATE reports SET email_sent_at = ?, email_recipients = ? WHERE id = ?",
               json::array({now, recipients.dump(), reportId}));
  }
  return Reply::ofJson(200, {{"data", {{"report_id", reportId}, {"recipients", recipients}, {"failures", json::array()}}}});
}

// Stores a posted report and mails it if asked. The lock is held from the key lookup to the last
// insert; without that, two posts with the same key arriving together could both find nothing and
// both store a report.
Reply sendReport(BackendContext& ctx, const Call& call) {
  if (!call.body.is_object()) return Reply::error(400, "error", "Invalid JSON body");
  if (!isText(call.body, "backup_set_id") || !isText(call.body, "status")) {
    return Reply::error(400, "error", "backup_set_id and status are required");
  }
  std::lock_guard<std::mutex> lock(ctx.mu);
  // A post repeated with the same "Idempotency-Key" (its first answer was
  // lost) names the report stored the first time and stores nothing new.
  const std::string key = call.req.get_header_value("Idempotency-Key");
  // A post without a key skips the lookup and is stored as a new report each time.
  if (!key.empty()) {
    auto seen = ctx.db.queryOne("SELECT report_id FROM report_idempotency WHERE user_id = ? AND idempotency_key = ?",
                                json::array({call.userId, key}));
    // The replay returns before deliver, so a repeated post sends no second mail even when its
    // body asks for one. Its recipients list is therefore empty, and "replayed" tells the caller
    // why.
    if (seen) {
      return Reply::ofJson(200, {{"data", {{"report_id", (*seen)["report_id"]}, {"recipients", json::array()},
                                           {"failures", json::array()}, {"replayed", true}}}});
    }
  }
  std::string id = randomUuid();
  std::string status = call.body["status"];
  if (!key.empty()) {
    ctx.db.run("INSERT INTO report_idempotency(user_id, idempotency_key, report_id) VALUES (?, ?, ?)",
               json::array({call.userId, key, id}));
  }
  // The whole body is kept as text next to the few columns that queries filter or join on;
  // summaryOf and usageReport take counts and byte totals from that text later. created_at is the
  // server's own stamp, not the client's completed_at, and it decides which day and period the
  // report falls in.
  ctx.db.run("INSERT INTO reports(id, user_id, device_id, backup_set_id, backup_set_name, status, completed_at, body, "
             "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
             json::array({id, call.userId, call.body.value("device_id", json(nullptr)), call.body["backup_set_id"],
                          call.body.value("backup_set_name", json(nullptr)), status,
                          call.body.value("completed_at", json(nullptr)), call.body.dump(), ctx.nextStamp()}));
  json recipients = json::array();
  // Mail is sent only on request. A non-empty "recipients" array replaces the account's addresses
  // entirely; an empty array, or a value that is not an array, falls back to the addresses
  // subscribed to this status.
  if (call.body.value("send_email", false)) {
    json given = call.body.value("recipients", json::array());
    recipients = given.is_array() && !given.empty() ? given : accountRecipients(ctx, call.userId, status);
  }
  return deliver(ctx, id, recipients, textOr(call.body, "backup_set_name"));
}

// Mails a stored report again. The query also matches user_id, so a report of another account
// gives the same 404 as an unknown id. A successful resend overwrites the earlier email_sent_at
// and email_recipients.
Reply resendReport(BackendContext& ctx, const Call& call) {
  std::string id = textOr(call.body, "report_id");
  std::lock_guard<std::mutex> lock(ctx.mu);
  auto row = ctx.db.queryOne("SELECT * FROM reports WHERE id = ? AND user_id = ?", json::array({id, call.userId}));
  if (!row) return Reply::error(404, "error", "Report not found");
  json recipients = call.body.value("recipients", json::array());
  if (!recipients.is_array()) return Reply::error(400, "error", "recipients must be a list");
  // The fallback goes by the status stored with the report, so a resend asks the same subscription
  // flag as the first delivery did, but with the addresses as they are now.
  if (recipients.empty()) recipients = accountRecipients(ctx, call.userId, (*row)["status"]);
  return deliver(ctx, id, recipients, (*row)["backup_set_name"].is_string() ? (*row)["backup_set_name"].get<std::string>() : "");
}

// Whole days as "YYYY-MM-DD".
std::string dayText(std::chrono::sys_days d) {
  std::chrono::year_month_day ymd(d);
  char buf[16];
  // The zero padding matters: usageReport compares these texts in SQL, and text order equals date
  // order only at fixed width. "2024-03-09" sorts before "2024-03-10", whereas "2024-3-9" would
  // sort after it.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// Reads a day in the form that dayText writes. On failure it returns false and leaves out
// untouched.
bool parseDay(const std::string& text, std::chrono::sys_days& out) {
  int y;
  unsigned m, d;
  // The length test refuses short forms such as "2024-3-5", which has 8 characters although sscanf
  // would read all three numbers from it.
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3) return false;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // The numbers can be well formed and still name no day: "2024-02-30" gets this far and is
  // refused here.
  if (!ymd.ok()) return false;
  out = std::chrono::sys_days(ymd);
  return true;
}

// Adds up the caller's reports of one period. The period is the half-open range from start up to
// but not including end; one pass over the rows fills the totals and three maps keyed by device,
// backup set and day, from which the answer is built.
Reply usageReport(BackendContext& ctx, const Call& call) {
  std::string period = call.param("period");
  if (period != "weekly" && period != "monthly") return Reply::error(400, "error", "period must be weekly or monthly");
  // floor cuts the system clock to whole days, which are UTC days, not days in the caller's time
  // zone.
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  std::chrono::sys_days start;
  if (call.hasParam("start")) {
    if (!parseDay(call.param("start"), start)) return Reply::error(400, "error", "start must be a date YYYY-MM-DD");
  } else if (period == "weekly") {
    // Six days back plus today makes seven: on 2024-05-10 the week starts on 2024-05-04 and end
    // becomes 2024-05-11.
    start = today - std::chrono::days(6);
  } else {
    std::chrono::year_month_day ymd(today);
    start = std::chrono::sys_days(ymd.year() / ymd.month() / 1);
  }
  std::chrono::sys_days end;
  if (period == "weekly") {
    end = start + std::chrono::days(7);
  } else {
    std::chrono::year_month_day ymd(start);
    // The month is added to its first day, because the same day need not exist in the next month:
    // start 2024-01-31 gives end 2024-02-01. December rolls over into January of the next year.
    end = std::chrono::sys_days((ymd.year() / ymd.month() / 1) + std::chrono::months(1));
  }
  std::lock_guard<std::mutex> lock(ctx.mu);
  // The left join keeps reports whose device is absent or no longer listed; their device_name is
  // null. The first 10 characters of created_at are its date, compared as text with the two
  // bounds.
  json rows = ctx.db.query("SELECT r.*, d.name AS device_name FROM reports r LEFT JOIN devices d ON d.id = r.device_id "
                           "WHERE r.user_id = ? AND substr(r.created_at, 1, 10) >= ? AND substr(r.created_at, 1, 10) < ? "
                           "ORDER BY r.created_at",
                           json::array({call.userId, dayText(start), dayText(end)}));
  int ok = 0, warn = 0, failed = 0;
  std::int64_t bytes = 0;
  std::map<std::string, std::int64_t> fileCounts;
  std::map<std::string, json> devices, sets, days;
  for (const auto& row : rows) {
    json body = parseJsonText(row["body"], json::object());
    std::int64_t up = body.value("bytes_uploaded", std::int64_t{0});
    std::string status = row["status"].is_string() ? row["status"].get<std::string>() : "";
    // Each comparison adds 0 or 1. A report with some other status counts in total_backups but in
    // none of these three, so they need not add up to the total.
    ok += status == "success";
    warn += status == "warning";
    failed += status == "failed";
    bytes += up;
    json counts = body.value("counts", json::object());
    for (const char* k : {"new", "modified", "unchanged", "deleted", "failed"}) {
      // A counter that is missing or not an integer is passed over, so one odd report does not
      // make the whole summary fail.
      if (counts.is_object() && counts.contains(k) && counts[k].is_number_integer()) {
        fileCounts[k] += counts[k].get<std::int64_t>();
      }
    }
    // Adds the current report to the entry for key, creating it from seed on first sight. Later
    // seeds for that key are ignored; as rows come in order of creation, a set renamed during the
    // period shows the name from its earliest report there. "bytes" and "count" repeat
    // "bytes_uploaded" and "backups" and are refreshed on each call to stay equal.
    auto bump = [&](std::map<std::string, json>& m, const std::string& key, json seed) {
      if (!m.count(key)) {
        seed["backups"] = 0;
        seed["bytes_uploaded"] = 0;
        m[key] = std::move(seed);
      }
      m[key]["backups"] = m[key]["backups"].get<int>() + 1;
      m[key]["bytes_uploaded"] = m[key]["bytes_uploaded"].get<std::int64_t>() + up;
      m[key]["bytes"] = m[key]["bytes_uploaded"];
      m[key]["count"] = m[key]["backups"];
    };
    std::string dev = row["device_id"].is_string() ? row["device_id"].get<std::string>() : "";
    // A report without a device id still counts in the totals, its set and its day, but adds no
    // device.
    if (!dev.empty()) {
      bump(devices, dev, {{"device_id", dev}, {"device_name", row["device_name"]}, {"name", row["device_name"]}});
    }
    std::string set = row["backup_set_id"].get<std::string>();
    bump(sets, set,
         {{"backup_set_id", set},
          {"backup_set_name", row["backup_set_name"]},
          {"name", row["backup_set_name"]},
          {"deviceName", row["device_name"]}});
    std::string day = row["created_at"].get<std::string>().substr(0, 10);
    bump(days, day, {{"date", day}, {"failed", 0}});
    // Must follow bump, which seeds "failed" with 0 for a new day; reading a missing entry as int
    // would throw.
    if (status == "failed") days[day]["failed"] = days[day]["failed"].get<int>() + 1;
  }
  // Returns the five busiest entries by number of backups. The map hands them over in key order
  // and the stable sort keeps that order among equals, so the same data gives the same list:
  // counts a=3, b=5, c=3 come out as b, a, c.
  auto top = [](const std::map<std::string, json>& m) {
    json list = json::array();
    for (const auto& [k, v] : m) list.push_back(v);
    std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) { return a["backups"] > b["backups"]; });
    if (list.size() > 5) list.erase(list.begin() + 5, list.end());
    return list;
  };
  json daily = json::array();
  // The keys are fixed-width dates, so map order is already chronological. A day without reports
  // has no entry.
  for (const auto& [k, v] : days) daily.push_back(v);
  // end is exclusive, so period_end is given as the day before it, the last day covered. The
  // unique counts use the full maps, not the lists cut to five. A file counter that was never seen
  // is created as 0 by the map lookup.
  return Reply::ofJson(200, {{"data",
                              {{"period", period},
                               {"period_start", dayText(start)},
                               {"period_end", dayText(end - std::chrono::days(1))},
                               {"total_backups", rows.size()},
                               {"successful_backups", ok},
                               {"warning_backups", warn},
                               {"failed_backups", failed},
                               {"total_bytes_uploaded", bytes},
                               {"files_new", fileCounts["new"]},
                               {"files_modified", fileCounts["modified"]},
                               {"files_unchanged", fileCounts["unchanged"]},
                               {"files_deleted", fileCounts["deleted"]},
                               {"files_failed", fileCounts["failed"]},
                               {"unique_devices", devices.size()},
                               {"unique_backup_sets", sets.size()},
                               {"top_devices", top(devices)},
                               {"top_backup_sets", top(sets)},
                               {"daily_activity", daily}}}});
}

// Notes a usage report mail for each usable address and sorts the rest into failures. Without
// given recipients it takes all of the account's addresses, since the per-status flags say nothing
// about usage reports. The answer is 200 even if every address failed, so the caller has to read
// "failures".
Reply sendUsageReport(BackendContext& ctx, const Call& call) {
  std::string period = textOr(call.body, "period");
  if (period != "weekly" && period != "monthly") return Reply::error(400, "error", "period must be weekly or monthly");
  json recipients = call.body.value("recipients", json::array());
  if (!recipients.is_array()) return Reply::error(400, "error", "recipients must be a list");
  std::lock_guard<std::mutex> lock(ctx.mu);
  if (recipients.empty()) {
    for (const auto& row : ctx.db.query("SELECT email FROM notification_emails WHERE user_id = ? ORDER BY created_at",
                                        json::array({call.userId}))) {
      recipients.push_back(row["email"]);
    }
  }
  // An address without "@", or in the reserved domain ".invalid" (one the
  // agent lets through, since it is well formed), cannot be delivered: it is
  // reported as a failure.
  json sent = json::array(), failures = json::array();
  for (const auto& r : recipients) {
    // An entry that is not text is turned into its JSON form, so the number 42 is reported as the
    // failed address "42" instead of throwing.
    const std::string address = r.is_string() ? r.get<std::string>() : r.dump();
    const bool invalidDomain = address.size() >= 8 && address.compare(address.size() - 8, 8, ".invalid") == 0;
    if (address.find('@') == std::string::npos || invalidDomain) {
      failures.push_back({{"email", address}, {"error", "Invalid email address"}});
      continue;
    }
    mail(ctx, "usage_report", address, "Usage report (" + period + ")");
    sent.push_back(address);
  }
  return Reply::ofJson(200, {{"data", {{"recipients", sent}, {"failures", failures}}}});
}

// SQLite holds the flags as integers, and this turns them into JSON booleans. NULL is read
// differently: a notify flag that is NULL becomes false, while an "enabled" that is NULL becomes
// true.
json emailRow(const json& row) {
  return {{"id", row["id"]},
          {"email", row["email"]},
          {"notify_on_success", row["notify_on_success"] == 1},
          {"notify_on_failure", row["notify_on_failure"] == 1},
          {"notify_on_warning", row["notify_on_warning"] == 1},
          {"notify_on_ransomware", row["notify_on_ransomware"] == 1},
          {"enabled", row["enabled"] != 0},
          {"created_at", row["created_at"]}};
}

// Lists, adds or deletes the caller's addresses. One lock covers the whole call, so the duplicate
// check and the insert of a POST cannot be separated by another request.
Reply notificationEmails(BackendContext& ctx, const Call& call) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  if (call.method == "GET") {
    json list = json::array();
    for (const auto& row : ctx.db.query("SELECT * FROM notification_emails WHERE user_id = ? ORDER BY created_at",
                                        json::array({call.userId}))) {
      list.push_back(emailRow(row));
    }
    return Reply::ofJson(200, {{"data", list}});
  }
  if (call.method == "POST") {
    std::string email = textOr(call.body, "email");
    std::transform(email.begin(), email.end(), email.begin(), [](unsigned char c) { return std::tolower(c); });
    if (email.find('@') == std::string::npos) return Reply::error(400, "error", "A valid email is required");
    if (ctx.db.queryOne("SELECT id FROM notification_emails WHERE user_id = ? AND email = ?",
                        json::array({call.userId, email}))) {
      return Reply::error(409, "error", "Email already exists");
    }
    std::string id = randomUuid();
    // A flag left out of the request is on, so posting only an email subscribes it to everything.
    auto flag = [&](const char* k) { return call.body.value(k, true); };
    ctx.db.run("INSERT INTO notification_emails(id, user_id, email, notify_on_success, notify_on_failure, "
               "notify_on_warning, notify_on_ransomware, created_at, enabled) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
               json::array({id, call.userId, email, flag("notify_on_success"), flag("notify_on_failure"),
                            flag("notify_on_warning"), flag("notify_on_ransomware"), ctx.nextStamp(),
                            flag("enabled")}));
    // Reads the row back so that the answer has the same shape as an entry of the list. The row
    // was inserted under the same lock, so the result can be dereferenced.
    return Reply::ofJson(201, {{"data", emailRow(*ctx.db.queryOne("SELECT * FROM notification_emails WHERE id = ?",
                                                                    json::array({id})))}});
  }
  if (call.method == "DELETE") {
    if (!call.hasParam("id")) return Reply::error(400, "error", "id is required");
    // With user_id in the condition, an address of another account changes no row and gives the
    // same 404 as an unknown id.
    int n = ctx.db.run("DELETE FROM notification_emails WHERE id = ? AND user_id = ?",
                       json::array({call.param("id"), call.userId}));
    if (n == 0) return Reply::error(404, "error", "Notification email not found");
    return Reply::ofJson(200, {{"data", {{"deleted", true}}}});
  }
  return Reply::error(405, "error", "Method not allowed");
}

}  // namespace

// Routes by path and method; nullopt means that the request is not handled here. For the two
// report paths that includes other methods: a GET of "/send-backup-report" ends as nullopt, while
// "/reports" and "/notification-emails" answer 405.
std::optional<Reply> handleReports(BackendContext& ctx, Call& call) {
  const std::string& p = call.subpath;
  if (p == "/send-backup-report" && call.method == "POST") return sendReport(ctx, call);
  if (p == "/send-backup-report" && call.method == "PATCH") return resendReport(ctx, call);
  if (p == "/usage-report" && call.method == "GET") return usageReport(ctx, call);
  if (p == "/usage-report" && call.method == "POST") return sendUsageReport(ctx, call);
  if (p == "/notification-emails") return notificationEmails(ctx, call);
  if (p != "/reports") return std::nullopt;
  // Taken only after the dispatch above, because those handlers lock ctx.mu themselves and a lock
  // held here would deadlock them.
  std::lock_guard<std::mutex> lock(ctx.mu);
  if (call.method == "DELETE") {
    if (!call.hasParam("backup_set_id")) return Reply::error(400, "error", "backup_set_id is required");
    // Removes every report of the set and returns the number; 0 is a normal answer, not an error.
    int n = ctx.db.run("DELETE FROM reports WHERE user_id = ? AND backup_set_id = ?",
                       json::array({call.userId, call.param("backup_set_id")}));
    return Reply::ofJson(200, {{"data", {{"deleted", n}}}});
  }
  if (call.method != "GET") return Reply::error(405, "error", "Method not allowed");
  if (call.hasParam("id")) {
    auto row = ctx.db.queryOne("SELECT * FROM reports WHERE id = ? AND user_id = ?",
                               json::array({call.param("id"), call.userId}));
    // An unknown id is an empty answer, not an error: the report may belong
    // to another account or be gone.
    if (!row) return Reply::ofJson(200, {{"data", {{"report", nullptr}}}});
    return Reply::ofJson(200, {{"data", {{"report", summaryOf(*row, true)}}}});
  }
  int limit = 50;
  if (call.hasParam("limit")) {
    try {
      // Numbers out of range are pulled in, so 0 becomes 1 and 5000 becomes 1000. Text without a
      // leading number, or a number too large for int, makes stoi throw and gives the 400 below.
      limit = std::clamp(std::stoi(call.param("limit")), 1, 1000);
    } catch (...) {
      return Reply::error(400, "error", "limit must be a number");
    }
  }
  json list = json::array();
  for (const auto& row : ctx.db.query("SELECT * FROM reports WHERE user_id = ? ORDER BY created_at DESC LIMIT ?",
                                      json::array({call.userId, limit}))) {
    list.push_back(summaryOf(row, false));
  }
  return Reply::ofJson(200, {{"data", {{"reports", list}}}});
}

}  // namespace corvane::standin
