// Backup-set synchronisation: one table of set rows per account with change
// times from the monotonic stamp clock. A pull returns the rows changed after
// "since" (deleted rows too, as deletion markers with "deleted_at"), and a
// "server_time" that every later change exceeds. A write or deletion that
// carries "If-Match: <updated_at>" is made only while the row's change time
// is still that one (else 412): the row as the caller read it.

#include "account_backend/backend_context.h"
#include "common/time_format.h"

namespace corvane::standin {

namespace {

json rowOf(const json& stored) {
  json row = parseJsonText(stored["row"], json::object());
  row["id"] = stored["id"];
  row["updated_at"] = stored["updated_at"];
  row["deleted_at"] = stored["deleted_at"];
  return row;
}

// The refusal of a conditional write whose row changed since it was read
// (or is not there), as 412; nothing without "If-Match". Under ctx.mu.
std::optional<Reply> refuseChangedRow(BackendContext& ctx, const Call& call, const std::string& id) {
  if (!call.req.has_header("If-Match")) return std::nullopt;
  const std::string expected = call.req.get_header_value("If-Match");
  auto stored = ctx.db.queryOne("SELECT updated_at FROM backup_sets WHERE id = ? AND user_id = ?",
                                json::array({id, call.userId}));
  if (stored && (*stored)["updated_at"].is_string() && (*stored)["updated_at"].get<std::string>() == expected)
    return std::nullopt;
  return Reply::error(412, "error", "The backup set changed since it was read");
}

Reply pull(BackendContext& ctx, const Call& call) {
  SystemTime since{};
  bool haveSince = call.hasParam("since");
  if (haveSince && !parseIsoString(call.param("since"), since)) {
    return Reply::error(400, "error", "since must be an ISO-8601 time");
  }
  std::lock_guard<std::mutex> lock(ctx.mu);
  json sets = json::array();
  for (const auto& stored : ctx.db.query("SELECT * FROM backup_sets WHERE user_id = ? ORDER BY updated_at",
                                         json::array({call.userId}))) {
    SystemTime changed{};
    if (haveSince && parseIsoString(stored["updated_at"], changed) && changed <= since) continue;
    sets.push_back(rowOf(stored));
  }
  return Reply::ofJson(200, {{"data", {{"sets", sets}, {"server_time", ctx.cursorStamp()}}}});
}

Reply upsert(BackendContext& ctx, const Call& call) {
  if (!isText(call.body, "id")) return Reply::error(400, "error", "id is required");
  json row = call.body;
  for (const char* k : {"id", "updated_at", "deleted_at"}) row.erase(k);
  std::string id = call.body["id"];
  std::lock_guard<std::mutex> lock(ctx.mu);
  auto owner = ctx.db.queryOne("SELECT user_id FROM backup_sets WHERE id = ?", json::array({id}));
  if (owner && (*owner)["user_id"] != call.userId) return Reply::error(409, "error", "Backup set id is taken");
  if (auto refused = refuseChangedRow(ctx, call, id)) return *refused;
  ctx.db.run("INSERT INTO backup_sets(id, user_id, row, updated_at, deleted_at) VALUES (?, ?, ?, ?, NULL) "
             "ON CONFLICT(id) DO UPDATE SET row = excluded.row, updated_at = excluded.updated_at, deleted_at = NULL",
             json::array({id, call.userId, row.dump(), ctx.nextStamp()}));
  auto stored = ctx.db.queryOne("SELECT * FROM backup_sets WHERE id = ?", json::array({id}));
  return Reply::ofJson(200, {{"data", {{"set", rowOf(*stored)}}}});
}

Reply remove(BackendContext& ctx, const Call& call) {
  if (!call.hasParam("id")) return Reply::error(400, "error", "id is required");
  std::lock_guard<std::mutex> lock(ctx.mu);
  if (auto refused = refuseChangedRow(ctx, call, call.param("id"))) return *refused;
  std::string stamp = ctx.nextStamp();
  int n = ctx.db.run("UPDATE backup_sets SET deleted_at = ?, updated_at = ? WHERE id = ? AND user_id = ? AND "
                     "deleted_at IS NULL",
                     json::array({stamp, stamp, call.param("id"), call.userId}));
  return Reply::ofJson(200, {{"data", {{"deleted", n > 0}}}});
}

}  // namespace

std::optional<Reply> handleSetSync(BackendContext& ctx, Call& call) {
  if (call.subpath != "/backup-sets-sync") return std::nullopt;
  if (call.method == "GET") return pull(ctx, call);
  if (call.method == "POST") return upsert(ctx, call);
  if (call.method == "DELETE") return remove(ctx, call);
  return Reply::error(405, "error", "Method not allowed");
}

}  // namespace corvane::standin
