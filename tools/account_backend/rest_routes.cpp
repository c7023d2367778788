// REST view of the account's tables (/rest/v1/<table>): the caller's own
// profile row and the caller's devices, with "select", "limit" and "eq."
// filters as far as the agent uses them. Row-level security as in the hosted
// service: a caller sees and changes only its own rows, and an update that
// matches nothing still answers 204.

#include <sstream>

#include "account_backend/backend_context.h"

namespace corvane::standin {

namespace {

// Cuts each row down to the comma-separated names in select. A name the row lacks becomes null
// instead of an error: "id,nick" on a row without nick gives the id and a null nick.
json selectColumns(const json& rows, const std::string& select) {
  if (select.empty() || select == "*") return rows;
  std::vector<std::string> cols;
  std::stringstream ss(select);
  for (std::string c; std::getline(ss, c, ',');) cols.push_back(c);
  json out = json::array();
  for (const auto& row : rows) {
    json r = json::object();
    for (const auto& c : cols) r[c] = row.contains(c) ? row[c] : json(nullptr);
    out.push_back(std::move(r));
  }
  return out;
}

// Keeps the first rows up to "limit". A limit that cannot be read as a number is ignored and all
// rows are returned; 0 gives an empty array.
json limited(const json& rows, const Call& call) {
  if (!call.hasParam("limit")) return rows;
  std::size_t n = 0;
  try {
    n = static_cast<std::size_t>(std::stoul(call.param("limit")));
  } catch (...) {
    return rows;
  }
  json out = json::array();
  for (std::size_t i = 0; i < rows.size() && i < n; ++i) out.push_back(rows[i]);
  return out;
}

}  // namespace

// Answers the profile and device requests under one lock, and returns nullopt for any other path
// or method. Both reads cut the rows first and pick columns afterwards.
std::optional<Reply> handleRest(BackendContext& ctx, Call& call) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  if (call.subpath == "/profiles" && call.method == "GET") {
    json rows = ctx.db.query("SELECT * FROM profiles WHERE id = ?", json::array({call.userId}));
    return Reply::ofJson(200, selectColumns(limited(rows, call), call.param("select")));
  }
  if (call.subpath == "/profiles" && call.method == "PATCH") {
    std::string filter = call.param("id");
    // rfind with position 0 tests the prefix only. The filter "eq.u1" passes and leaves the id
    // "u1".
    if (filter.rfind("eq.", 0) != 0) {
      return Reply::ofJson(400, {{"code", "PGRST100"}, {"message", "updates need a filter on id"}});
    }
    if (!call.body.is_object()) return Reply::ofJson(400, {{"code", "PGRST102"}, {"message", "Empty or invalid json"}});
    std::string id = filter.substr(3);
    // The key is joined into the UPDATE text below, as a column name cannot be bound. This list is
    // what keeps request text out of the SQL, so a key must match it exactly before it is used.
    static const char* const kWritable[] = {"storage_region", "onboarded_at", "brand_company_name", "logo_url"};
    for (const auto& [key, value] : call.body.items()) {
      bool ok = false;
      for (const char* k : kWritable) ok = ok || key == k;
      if (!ok) {
        return Reply::ofJson(400, {{"code", "PGRST204"},
                                   {"message", "Could not find the '" + key + "' column of 'profiles'"}});
      }
      // For another account's id the loop still checks the keys but writes nothing, and the answer
      // is 204 or an empty array.
      if (id == call.userId) {
        ctx.db.run("UPDATE profiles SET " + key + " = ? WHERE id = ?", json::array({value, id}));
      }
    }
    if (call.req.get_header_value("Prefer") == "return=minimal") return Reply{204, "", "application/json", {}};
    json rows = ctx.db.query("SELECT * FROM profiles WHERE id = ?", json::array({call.userId}));
    return Reply::ofJson(200, id == call.userId ? rows : json::array());
  }
  if (call.subpath == "/devices" && call.method == "GET") {
    json rows = json::array();
    for (const auto& row : ctx.db.query("SELECT * FROM devices WHERE user_id = ? ORDER BY created_at",
                                        json::array({call.userId}))) {
      rows.push_back(ctx.publicDevice(row));
    }
    return Reply::ofJson(200, selectColumns(limited(rows, call), call.param("select")));
  }
  return std::nullopt;
}

}  // namespace corvane::standin
