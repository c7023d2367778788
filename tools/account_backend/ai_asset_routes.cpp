// AI assets (/ai-asset-capture?action=...): registered assets and their
// snapshots, download addresses of vault chunks, and the account's stored
// connections (whose credential arrives already encrypted by the device).

#include "account_backend/backend_context.h"

namespace corvane::standin {

namespace {

// Prepares a stored row for the client: the owner's id is dropped, and metadata, kept as text in
// its column, becomes JSON again.
json assetRow(const json& row) {
  json out = row;
  out.erase("user_id");
  out["metadata"] = parseJsonText(row["metadata"], json::object());
  return out;
}

json snapshotRow(const json& row) {
  json out = row;
  out.erase("user_id");
  out["metadata"] = parseJsonText(row["metadata"], json::object());
  // Stored by addSnapshot as the dump of a list, so it is parsed back to give the client a list
  // and not a string.
  out["chunk_hashes"] = parseJsonText(row["chunk_hashes"], json::array());
  return out;
}

// Only connection_get asks for the credential. The list and the answer to a creation leave it out.
json connectionRow(const json& row, bool withCredential) {
  json out = row;
  out.erase("user_id");
  if (!withCredential) out.erase("encrypted_credential");
  return out;
}

// Like the other action helpers here, it expects ctx.mu to be held by handleAiAssets and does not
// lock.
Reply registerAsset(BackendContext& ctx, const Call& call) {
  // Checked before the insert because call.body is const there, and operator[] on a const json
  // needs the key to exist.
  if (!isText(call.body, "provider") || !isText(call.body, "name")) return Reply::error(400, "error", "provider and name are required");
  std::string id = randomUuid();
  ctx.db.run("INSERT INTO ai_assets(id, user_id, asset_type, provider, name, size_bytes, metadata, created_at) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             json::array({id, call.userId, textOr(call.body, "asset_type", "ai_vector_db"), call.body["provider"],
                          call.body["name"], call.body.value("size_bytes", 0),
                          call.body.value("metadata", json::object()).dump(), ctx.nextStamp()}));
  // The row is read back so that the answer shows what was stored. Dereferencing without a test
  // relies on the insert just above and on the lock, which keeps other requests from removing the
  // row in between.
  return Reply::ofJson(200, {{"asset", assetRow(*ctx.db.queryOne("SELECT * FROM ai_assets WHERE id = ?", json::array({id})))}});
}

Reply addSnapshot(BackendContext& ctx, const Call& call) {
  std::string assetId = textOr(call.body, "asset_id");
  // The owner is part of the lookup, so another user's asset gets the same 404 as one that does
  // not exist.
  if (!ctx.db.queryOne("SELECT id FROM ai_assets WHERE id = ? AND user_id = ?", json::array({assetId, call.userId}))) {
    return Reply::error(404, "error", "Asset not found");
  }
  // A missing list counts as empty and is accepted; a value of another type is refused.
  json hashes = call.body.value("chunk_hashes", json::array());
  if (!hashes.is_array()) return Reply::error(400, "error", "chunk_hashes must be a list");
  std::string id = randomUuid();
  // The json(nullptr) defaults let job_id and version_label be absent and be stored as null, while
  // the sizes fall back to 0.
  ctx.db.run("INSERT INTO ai_snapshots(id, asset_id, user_id, job_id, version_label, size_bytes, encrypted_size, "
             "chunk_hashes, metadata, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             json::array({id, assetId, call.userId, call.body.value("job_id", json(nullptr)),
                          call.body.value("version_label", json(nullptr)), call.body.value("size_bytes", 0),
                          call.body.value("encrypted_size", 0), hashes.dump(),
                          call.body.value("metadata", json::object()).dump(), ctx.nextStamp()}));
  return Reply::ofJson(200, {{"snapshot", snapshotRow(*ctx.db.queryOne("SELECT * FROM ai_snapshots WHERE id = ?", json::array({id})))}});
}

Reply chunkUrls(BackendContext& ctx, const Call& call) {
  // The default here is null, so a missing list is refused, unlike in addSnapshot.
  json hashes = call.body.value("chunk_hashes", json());
  if (!hashes.is_array()) return Reply::error(400, "error", "chunk_hashes must be a list");
  // 200 hashes pass and 201 are refused, before any lookup is made.
  if (hashes.size() > 200) return Reply::error(400, "error", "At most 200 chunk hashes per request");
  json list = json::array();
  for (const auto& h : hashes) {
    // One entry that is not text refuses the whole request, and the addresses gathered so far are
    // dropped.
    if (!h.is_string()) return Reply::error(400, "error", "chunk_hashes must hold text");
    // A hash the user's vault lacks keeps its place with a null url. The answer thus has one entry
    // per hash in the order sent, duplicates included: for ["a","b"] with only a stored, b comes
    // back with null.
    const bool present = vaultHas(ctx, call.userId, h);
    list.push_back({{"hash", h}, {"url", present ? vaultAddress(ctx, "GET", h, call.userId) : json(nullptr)}});
  }
  return Reply::ofJson(200, {{"chunk_urls", list}});
}

// The credential is stored as received and left out of the answer; a client that needs it again
// uses connection_get.
Reply createConnection(BackendContext& ctx, const Call& call) {
  if (!isText(call.body, "provider") || !isText(call.body, "display_name") || !isText(call.body, "encrypted_credential")) {
    return Reply::error(400, "error", "provider, display_name and encrypted_credential are required");
  }
  std::string id = randomUuid();
  ctx.db.run("INSERT INTO ai_connections(id, user_id, provider, display_name, encrypted_credential, endpoint, "
             "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
             json::array({id, call.userId, call.body["provider"], call.body["display_name"],
                          call.body["encrypted_credential"], call.body.value("endpoint", json(nullptr)),
                          ctx.nextStamp()}));
  auto row = ctx.db.queryOne("SELECT * FROM ai_connections WHERE id = ?", json::array({id}));
  return Reply::ofJson(200, {{"connection", connectionRow(*row, false)}});
}

}  // namespace

// Returns nullopt only for a foreign subpath. Once the path matches, it always answers, so route
// asks no later handler. route has already refused calls without a user, so userId is set here.
std::optional<Reply> handleAiAssets(BackendContext& ctx, Call& call) {
  if (call.subpath != "/ai-asset-capture") return std::nullopt;
  std::string action = call.param("action");
  // Held for the whole action, so a check and the write that depends on it cannot be split by
  // another request.
  std::lock_guard<std::mutex> lock(ctx.mu);
  if (call.method == "POST") {
    if (action == "register") return registerAsset(ctx, call);
    if (action == "snapshot") return addSnapshot(ctx, call);
    if (action == "chunk_urls") return chunkUrls(ctx, call);
    if (action == "connection_create") return createConnection(ctx, call);
    if (action == "connection_delete") {
      // run gives the number of rows removed. Zero covers an unknown id, a missing one and another
      // user's connection, and all get the same 404.
      int n = ctx.db.run("DELETE FROM ai_connections WHERE id = ? AND user_id = ?",
                         json::array({textOr(call.body, "id"), call.userId}));
      if (n == 0) return Reply::error(404, "error", "Connection not found");
      return Reply::ofJson(200, {{"deleted", true}});
    }
  } else if (call.method == "GET") {
    if (action == "snapshots") {
      json list = json::array();
      // The asset itself is not looked up, so an unknown or foreign asset_id gives an empty list
      // and not a 404.
      for (const auto& row : ctx.db.query("SELECT * FROM ai_snapshots WHERE asset_id = ? AND user_id = ? "
                                          "ORDER BY created_at DESC",
                                          json::array({call.param("asset_id"), call.userId}))) {
        list.push_back(snapshotRow(row));
      }
      return Reply::ofJson(200, {{"snapshots", list}});
    }
    if (action == "get_snapshot_detail") {
      auto snap = ctx.db.queryOne("SELECT * FROM ai_snapshots WHERE id = ? AND user_id = ?",
                                  json::array({call.param("id"), call.userId}));
      if (!snap) return Reply::error(404, "error", "Snapshot not found");
      // No owner test is needed: the snapshot was matched to the user above, and addSnapshot
      // accepts only an asset of the same user. If the asset has no row, null is sent in its
      // place.
      auto asset = ctx.db.queryOne("SELECT * FROM ai_assets WHERE id = ?", json::array({(*snap)["asset_id"]}));
      return Reply::ofJson(200, {{"snapshot", snapshotRow(*snap)}, {"asset", asset ? assetRow(*asset) : json(nullptr)}});
    }
    if (action == "connection_list") {
      json list = json::array();
      for (const auto& row : ctx.db.query("SELECT * FROM ai_connections WHERE user_id = ? ORDER BY created_at",
                                          json::array({call.userId}))) {
        list.push_back(connectionRow(row, false));
      }
      return Reply::ofJson(200, {{"connections", list}});
    }
    if (action == "connection_get") {
      auto row = ctx.db.queryOne("SELECT * FROM ai_connections WHERE id = ? AND user_id = ?",
                                 json::array({call.param("id"), call.userId}));
      if (!row) return Reply::error(404, "error", "Connection not found");
      return Reply::ofJson(200, {{"connection", connectionRow(*row, true)}});
    }
  }
  // Also reached when a known action comes with the wrong method, such as GET with
  // action=register, and by methods other than GET and POST.
  return Reply::error(400, "error", "Unknown action: " + action);
}

}  // namespace corvane::standin
