// Device functions: registration (which hands out a device key once; only
// its hash is kept; an installation registering again keeps its device),
// the heartbeat with its queued directives and returned results, and the
// device list, detail and alias.

#include "account_backend/backend_context.h"

namespace corvane::standin {

namespace {

// Keeps the devices of an account in the database and passes queued directives to them.
// handleDevices picks the action by subpath and method, and returns nullopt when neither matches,
// so that the caller can go on. Registration finds or creates the device row and adds a key; the
// heartbeat then needs that key's device to match the one in the body. A directive moves from
// pending to delivered when a heartbeat fetches it, and to the reported state when a later one
// returns its result. Database work runs under ctx.mu, a plain std::mutex, so helpers called
// there, such as nextStamp and publicDevice, must not lock it again.
Reply registerDevice(BackendContext& ctx, const Call& call) {
  if (!call.body.is_object()) return Reply::error(400, "error", "Invalid JSON body");
  std::string name = textOr(call.body, "name");
  if (name.empty()) return Reply::error(400, "error", "name is required");
  const std::string platform = textOr(call.body, "platform", "unknown");
  const std::string installation = textOr(call.body, "installation_id");
  std::string key = randomHex(32);
  // The lock spans the lookup and the insert below. Otherwise two registrations of one
  // installation at the same moment could both find no device and create two.
  std::lock_guard<std::mutex> lock(ctx.mu);
  std::string now = ctx.nextStamp();
  // A machine that signs in again registers again and keeps its id (and
  // with it its backup sets), with one more key; keys handed out before stay
  // valid. A request that names its installation is that installation's
  // active device, whatever its name now: two machines of one name (or of
  // none) never share a device, and a renamed one keeps its own. A request
  // without one keeps the first agents' rule: the active device of the same
  // name and platform.
  auto existing =
      installation.empty()
          ? ctx.db.queryOne("SELECT id FROM devices WHERE user_id = ? AND name = ? AND platform = ? AND "
                            "status = 'active' ORDER BY created_at LIMIT 1",
                            json::array({call.userId, name, platform}))
          : ctx.db.queryOne("SELECT id FROM devices WHERE user_id = ? AND installation_id = ? AND status = 'active' "
                            "ORDER BY created_at LIMIT 1",
                            json::array({call.userId, installation}));
  std::string id;
  bool reused = false;
  if (existing) {
    id = (*existing)["id"].get<std::string>();
    reused = true;
    // Only the descriptive columns and last_seen_at change. The alias, created_at and
    // installation_id stay as they were, so a device found by name and platform does not gain an
    // installation here.
    ctx.db.run("UPDATE devices SET name = ?, platform = ?, os_version = ?, agent_version = ?, last_seen_at = ? "
               "WHERE id = ?",
               json::array({name, platform, textOr(call.body, "os_version"), textOr(call.body, "agent_version"), now, id}));
    // A device's first key hash sits in devices.key_hash and later ones in device_keys, so code
    // that looks up or withdraws keys has to cover both places.
    ctx.db.run("INSERT INTO device_keys(key_hash, device_id) VALUES (?, ?)", json::array({sha256Hex(key), id}));
  } else {
    id = randomUuid();
    // An absent installation_id is stored as NULL, not as empty text. In SQL, NULL equals nothing,
    // so the lookup by installation can't match such a row.
    ctx.db.run("INSERT INTO devices(id, user_id, name, platform, os_version, agent_version, key_hash, last_seen_at, "
               "created_at, installation_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               json::array({id, call.userId, name, platform, textOr(call.body, "os_version"),
                            textOr(call.body, "agent_version"), sha256Hex(key), now, now,
                            installation.empty() ? json(nullptr) : json(installation)}));
  }
  return Reply::ofJson(200, {{"data",
                              {{"device_id", id},
                               {"device_key", key},
                               {"reused", reused},
                               {"org_defaults",
                                {{"heartbeat_interval_minutes", 60},
                                 {"cdp_interval_minutes", 15},
                                 {"default_bandwidth_mbps", 0}}}}}});
}

Reply heartbeat(BackendContext& ctx, const Call& call) {
  std::string deviceId = textOr(call.body, "device_id");
  if (deviceId.empty()) return Reply::error(400, "error", "device_id is required");
  // The heartbeat speaks for one device: its key must come with it.
  if (call.deviceId != deviceId) return Reply::error(403, "error", "Device key does not match device_id");
  std::lock_guard<std::mutex> lock(ctx.mu);
  // One stamp serves both last_seen_at and the server_time of the reply, so the two agree.
  std::string now = ctx.nextStamp();
  ctx.db.run("UPDATE devices SET last_seen_at = ? WHERE id = ?", json::array({now, deviceId}));
  // Results are applied before the pending directives are read, so a directive reported as
  // finished in this call is not handed out again by it.
  if (call.body.contains("directive_results")) {
    if (!call.body["directive_results"].is_array()) return Reply::error(400, "error", "directive_results must be a list");
    for (const auto& r : call.body["directive_results"]) {
      // An entry without a text directive_id is passed over, and the rest of the list still
      // counts.
      if (!isText(r, "directive_id")) continue;
      // The device_id condition keeps a device from closing another device's directive. The state
      // is the agent's own status word: {"directive_id":"d1","status":"failed"} sets failed, and
      // an entry without a status sets completed. The whole entry is kept as the result.
      ctx.db.run("UPDATE directives SET state = ?, result = ? WHERE id = ? AND device_id = ?",
                 json::array({textOr(r, "status", "completed"), r.dump(), r["directive_id"], deviceId}));
    }
  }
  json pending = json::array();
  for (const auto& row : ctx.db.query("SELECT id, directive_type, payload FROM directives WHERE device_id = ? AND "
                                      "state = 'pending' ORDER BY created_at",
                                      json::array({deviceId}))) {
    pending.push_back({{"id", row["id"]},
                       {"directive_type", row["directive_type"]},
                       {"payload", parseJsonText(row["payload"], json::object())}});
    // Marked under the same lock as the read, so two heartbeats at once can't both fetch the
    // directive. Delivery means it was put in a reply, not that the agent confirmed it.
    ctx.db.run("UPDATE directives SET state = 'delivered' WHERE id = ?", json::array({row["id"]}));
  }
  auto profile = ctx.db.queryOne("SELECT storage_used_bytes, storage_limit_bytes FROM profiles WHERE id = ?",
                                 json::array({call.userId}));
  return Reply::ofJson(200, {{"ok", true},
                             {"server_time", now},
                             {"profile", profile ? *profile : json(nullptr)},
                             {"pending_directives", pending}});
}

}  // namespace

std::optional<Reply> handleDevices(BackendContext& ctx, Call& call) {
  const std::string& p = call.subpath;
  if (p == "/register-device" && call.method == "POST") return registerDevice(ctx, call);
  if (p == "/device-heartbeat" && call.method == "POST") return heartbeat(ctx, call);
  if (p == "/devices" && call.method == "GET") {
    std::lock_guard<std::mutex> lock(ctx.mu);
    json list = json::array();
    // The list has no status condition, unlike the lookup in registerDevice, so devices that are
    // no longer active appear as well.
    for (const auto& row :
         ctx.db.query("SELECT * FROM devices WHERE user_id = ? ORDER BY created_at", json::array({call.userId}))) {
      list.push_back(ctx.publicDevice(row));
    }
    return Reply::ofJson(200, {{"data", list}});
  }
  if (p.rfind("/devices/", 0) == 0 && (call.method == "GET" || call.method == "PATCH")) {
    // The prefix "/devices/" has 9 characters, so "/devices/ab12" leaves "ab12".
    std::string id = p.substr(9);
    std::lock_guard<std::mutex> lock(ctx.mu);
    // This is the ownership check for both methods: another account's device gives the same 404 as
    // one that does not exist. The queries below go by id alone and depend on it.
    auto row = ctx.db.queryOne("SELECT * FROM devices WHERE id = ? AND user_id = ?", json::array({id, call.userId}));
    if (!row) return Reply::error(404, "error", "Device not found");
    if (call.method == "PATCH") {
      // A missing alias is an error, while an explicit null is accepted and clears the alias.
      if (!call.body.is_object() || !call.body.contains("alias")) return Reply::error(400, "error", "alias is required");
      const json& alias = call.body["alias"];
      if (!alias.is_null() && !alias.is_string()) return Reply::error(400, "error", "alias must be text or null");
      ctx.db.run("UPDATE devices SET alias = ? WHERE id = ?", json::array({alias, id}));
      // Read again because row still holds the values from before the update.
      row = ctx.db.queryOne("SELECT * FROM devices WHERE id = ?", json::array({id}));
      return Reply::ofJson(200, {{"data", ctx.publicDevice(*row)}});
    }
    json detail = ctx.publicDevice(*row);
    json jobs = json::array();
    for (const auto& j : ctx.db.query("SELECT status, backup_set_name, job_type, started_at, total_bytes FROM jobs "
                                      "WHERE device_id = ? ORDER BY started_at DESC LIMIT 20",
                                      json::array({id}))) {
      // The column total_bytes goes out under the name total_size.
      jobs.push_back({{"status", j["status"]},
                      {"backup_set_name", j["backup_set_name"]},
                      {"job_type", j["job_type"]},
                      {"started_at", j["started_at"]},
                      {"total_size", j["total_bytes"]}});
    }
    detail["recent_jobs"] = jobs;
    return Reply::ofJson(200, {{"data", detail}});
  }
  return std::nullopt;
}

}  // namespace corvane::standin
