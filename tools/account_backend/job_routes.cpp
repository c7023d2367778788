// Backup jobs: the generic file upload (backup-init hands out signed upload
// addresses, backup-complete checks that the chunks arrived), job tracking
// around the agent's own runs, the restore manifest of a file snapshot, and
// the vault addresses themselves (/storage/v1/vault/<hash>, signed with
// HMAC-SHA-256 and valid for an hour, no other credentials needed).

#include <set>

#include "account_backend/backend_context.h"

namespace corvane::standin {

namespace {

// Follows a backup job from its file manifest to a restorable snapshot. backupInit stores the
// manifest and signs PUT addresses for chunks the account's vault lacks; the device sends those to
// handleVault, and backupComplete checks that the chunks it names are there before it closes the
// job. The file_versions saved at that point are what snapshotRestore turns into GET addresses.
// trackStart and trackFinish only record runs and don't touch the vault. Jobs and chunks are
// looked up by account, and the helpers called under ctx.mu must not lock it again.
Reply backupInit(BackendContext& ctx, const Call& call) {
  std::string deviceId = textOr(call.body, "device_id");
  if (deviceId.empty()) return Reply::error(400, "error", "device_id is required");
  // A device key is required here: deviceId is not empty at this point, so a call without a device
  // can't match. trackStart is more lenient.
  if (call.deviceId != deviceId) return Reply::error(403, "error", "Device key does not match device_id");
  if (!call.body.contains("file_manifest") || !call.body["file_manifest"].is_array()) {
    return Reply::error(400, "error", "file_manifest must be a list");
  }
  std::lock_guard<std::mutex> lock(ctx.mu);
  std::string jobId = randomUuid();
  std::int64_t total = 0;
  json urls = json::array();
  json existing = json::array();
  // Holds the hashes already answered for the whole manifest and is shared with grantChunkUploads,
  // so a chunk found in several files is listed once.
  std::set<std::string> seen;
  for (const auto& f : call.body["file_manifest"]) {
    if (!isText(f, "path") || !isText(f, "hash")) return Reply::error(400, "error", "file_manifest entries need path and hash");
    // Sizes are added before duplicates are dropped: two files of 100 bytes with the same hash
    // give a total of 200 but a single address.
    total += f.value("size", std::int64_t{0});
    if (f.contains("chunk_hashes")) {
      // A returned reply means the chunk list was refused. Leaving here comes before the insert
      // below, so a refused manifest creates no job.
      if (auto bad = grantChunkUploads(ctx, f["chunk_hashes"], call.userId, urls, existing, seen)) return *bad;
      continue;
    }
    std::string hash = f["hash"];
    if (!seen.insert(hash).second) continue;
    // Chunks are cut on the device: an entry that lists its chunk ids gets
    // an address per chunk; otherwise the only id known here is the whole
    // file's hash, and a file that is a single chunk gets its address.
    if (vaultHas(ctx, call.userId, hash)) existing.push_back(hash);
    else urls.push_back({{"hash", hash}, {"url", vaultAddress(ctx, "PUT", hash, call.userId)}});
  }
  ctx.db.run("INSERT INTO jobs(id, user_id, device_id, job_type, status, files_total, total_bytes, file_manifest, "
             "started_at) VALUES (?, ?, ?, ?, 'running', ?, ?, ?, ?)",
             json::array({jobId, call.userId, deviceId, textOr(call.body, "job_type", "file"),
                          call.body["file_manifest"].size(), total, call.body["file_manifest"].dump(),
                          ctx.nextStamp()}));
  return Reply::ofJson(200, {{"data", {{"job_id", jobId}, {"presigned_urls", urls}, {"existing_chunks", existing}}}});
}

Reply backupComplete(BackendContext& ctx, const Call& call) {
  std::string jobId = textOr(call.body, "job_id");
  std::lock_guard<std::mutex> lock(ctx.mu);
  auto job = ctx.db.queryOne("SELECT * FROM jobs WHERE id = ? AND user_id = ?", json::array({jobId, call.userId}));
  if (!job) return Reply::error(404, "error", "Job not found");
  // A list left out counts as empty, but one that is present with another type, null included, is
  // refused below.
  json uploaded = call.body.value("uploaded_chunks", json::array());
  json versions = call.body.value("file_versions", json::array());
  if (!uploaded.is_array() || !versions.is_array()) return Reply::error(400, "error", "uploaded_chunks and file_versions must be lists");
  std::int64_t bytes = 0;
  // All chunks are checked before the first write, so one missing chunk leaves the job as it was
  // and the device can upload it and call again.
  for (const auto& h : uploaded) {
    if (!h.is_string()) return Reply::error(400, "error", "uploaded_chunks must hold chunk hashes");
    auto blob = vaultGet(ctx, call.userId, h.get<std::string>());
    if (!blob) return Reply::error(400, "error", "Chunk " + h.get<std::string>() + " was not uploaded");
    // The byte count comes from what the vault holds, not from a figure sent by the agent.
    bytes += static_cast<std::int64_t>(blob->size());
  }
  std::string now = ctx.nextStamp();
  ctx.db.run("UPDATE jobs SET status = 'completed', completed_at = ?, file_versions = ?, uploaded_chunks = ?, "
             "bytes_uploaded = ? WHERE id = ?",
             json::array({now, versions.dump(), uploaded.dump(), bytes, jobId}));
  // The device is taken from the job row, since the request names only the job.
  ctx.db.run("UPDATE devices SET last_backup_at = ? WHERE id = ?", json::array({now, (*job)["device_id"]}));
  ctx.db.run("UPDATE profiles SET storage_used_bytes = storage_used_bytes + ? WHERE id = ?",
             json::array({bytes, call.userId}));
  return Reply::ofJson(200, {{"data", {{"job_id", jobId}, {"status", "completed"}}}});
}

Reply trackStart(BackendContext& ctx, const Call& call) {
  std::string deviceId = textOr(call.body, "device_id");
  if (deviceId.empty()) return Reply::error(400, "error", "device_id is required");
  // A call without a device key may pass, for instance one made with the account's own
  // credentials; the query below then ties the device to the account. A key that is present must
  // belong to the device named.
  if (!call.deviceId.empty() && call.deviceId != deviceId) return Reply::error(403, "error", "Device key does not match device_id");
  std::lock_guard<std::mutex> lock(ctx.mu);
  if (!ctx.db.queryOne("SELECT id FROM devices WHERE id = ? AND user_id = ?", json::array({deviceId, call.userId}))) {
    return Reply::error(404, "error", "Device not found");
  }
  std::string jobId = randomUuid();
  // Counters left out start at 0 and the backup set fields at NULL; trackFinish later overwrites
  // total_bytes.
  ctx.db.run("INSERT INTO jobs(id, user_id, device_id, job_type, destination, status, files_total, total_bytes, "
             "backup_set_id, backup_set_name, started_at) VALUES (?, ?, ?, ?, ?, 'running', ?, ?, ?, ?, ?)",
             json::array({jobId, call.userId, deviceId, textOr(call.body, "job_type", "file"),
                          textOr(call.body, "destination"), call.body.value("files_total", 0),
                          call.body.value("total_bytes", 0), call.body.value("backup_set_id", json(nullptr)),
                          call.body.value("backup_set_name", json(nullptr)), ctx.nextStamp()}));
  return Reply::ofJson(200, {{"data", {{"job_id", jobId}}}});
}

Reply trackFinish(BackendContext& ctx, const Call& call) {
  std::string jobId = textOr(call.body, "job_id");
  std::string status = textOr(call.body, "status");
  // Both spellings of success are accepted and stored as sent, so code that reads jobs has to
  // expect either. "running" allows progress reports through the same call.
  static const std::set<std::string> kStatuses = {"complete", "completed", "failed", "running", "cancelled"};
  if (!kStatuses.count(status)) return Reply::error(400, "error", "Invalid status: " + status);
  std::lock_guard<std::mutex> lock(ctx.mu);
  auto job = ctx.db.queryOne("SELECT device_id FROM jobs WHERE id = ? AND user_id = ?", json::array({jobId, call.userId}));
  if (!job) return Reply::error(404, "error", "Job not found");
  std::string now = ctx.nextStamp();
  // Every column listed is replaced: a field missing from the report goes back to 0 or NULL, so
  // each report must carry full figures and not just the changes. A running status also sets
  // completed_at to NULL.
  ctx.db.run("UPDATE jobs SET status = ?, files_processed = ?, bytes_uploaded = ?, total_bytes = ?, dedup_savings = ?, "
             "error_message = ?, manifest_key = ?, completed_at = ? WHERE id = ?",
             json::array({status, call.body.value("files_processed", 0), call.body.value("bytes_uploaded", 0),
                          call.body.value("total_bytes", 0), call.body.value("dedup_savings", 0),
                          call.body.value("error_message", json(nullptr)),
                          call.body.value("manifest_key", json(nullptr)), status == "running" ? json(nullptr) : json(now),
                          jobId}));
  // Only success moves the device's last backup time; failed, cancelled and running reports leave
  // it alone.
  if (status == "complete" || status == "completed") {
    ctx.db.run("UPDATE devices SET last_backup_at = ? WHERE id = ?", json::array({now, (*job)["device_id"]}));
  }
  return Reply::ofJson(200, {{"data", {{"job_id", jobId}, {"status", status}}}});
}

Reply snapshotRestore(BackendContext& ctx, const Call& call) {
  std::string jobId = textOr(call.body, "job_id");
  if (jobId.empty()) return Reply::error(400, "error", "job_id is required");
  std::lock_guard<std::mutex> lock(ctx.mu);
  auto job = ctx.db.queryOne("SELECT file_versions FROM jobs WHERE id = ? AND user_id = ?", json::array({jobId, call.userId}));
  if (!job) return Reply::error(404, "error", "Job not found");
  json files = json::array();
  json urls = json::object();
  json missing = json::array();
  for (const auto& v : parseJsonText((*job)["file_versions"], json::array())) {
    json hashes = v.value("chunk_hashes", json::array());
    // The chunk list goes out unchanged, in its order and with repeats, because the file is put
    // together from it.
    files.push_back({{"path", v.value("path", "")}, {"chunk_hashes", hashes}});
    for (const auto& h : hashes) {
      // urls is keyed by hash, so each chunk is signed once. For the hashes a, b, a with only a in
      // the vault, the first a gets an address, b goes to missing and the second a is skipped.
      if (!h.is_string() || urls.contains(h.get<std::string>())) continue;
      if (vaultHas(ctx, call.userId, h)) urls[h.get<std::string>()] = vaultAddress(ctx, "GET", h, call.userId);
      else if (std::find(missing.begin(), missing.end(), h) == missing.end()) missing.push_back(h);
    }
  }
  // Missing chunks don't make the call fail: the reply is 200 either way, and the caller has to
  // look at missing_chunks before it restores.
  return Reply::ofJson(200, {{"files", files}, {"chunk_urls", urls}, {"missing_chunks", missing}});
}

}  // namespace

std::optional<Reply> handleJobs(BackendContext& ctx, Call& call) {
  const std::string& p = call.subpath;
  if (p == "/backup-init" && call.method == "POST") return backupInit(ctx, call);
  if (p == "/backup-complete" && call.method == "POST") return backupComplete(ctx, call);
  if (p == "/backup-job-track" && call.method == "POST") return trackStart(ctx, call);
  // Shares its path with trackStart; the method alone tells a start from a report.
  if (p == "/backup-job-track" && call.method == "PATCH") return trackFinish(ctx, call);
  if (p == "/file-snapshot-restore" && call.method == "POST") return snapshotRestore(ctx, call);
  return std::nullopt;
}

std::optional<Reply> handleVault(BackendContext& ctx, const httplib::Request& req) {
  // Expects a path that begins with this prefix. On a shorter one substr throws std::out_of_range,
  // so the caller must have matched the route first.
  std::string hash = req.path.substr(std::string("/storage/v1/vault/").size());
  // An absent parameter becomes empty text and goes to the signature check like any other value.
  auto param = [&](const char* k) { return req.has_param(k) ? req.get_param_value(k) : std::string(); };
  // The method is part of what is checked along with hash, user and expiry, and other methods stop
  // here before the check. Nothing is read or stored until it passes.
  if ((req.method != "PUT" && req.method != "GET") ||
      !ctx.checkChunkSignature(req.method, hash, param("user"), param("expires"), param("sig"))) {
    return Reply{403, "<Error><Code>AccessDenied</Code></Error>", "application/xml", {}};
  }
  // The signature binds the account: a chunk is stored in, and read from,
  // that account's vault only.
  const std::string userId = param("user");
  std::lock_guard<std::mutex> lock(ctx.mu);
  if (req.method == "PUT") {
    vaultPut(ctx, userId, hash, req.body);
    return Reply{200, "", "text/plain", {}};
  }
  auto blob = vaultGet(ctx, userId, hash);
  // Replies here are XML or raw bytes, unlike the JSON of the job calls, so a client has to go by
  // the status code first.
  if (!blob) return Reply{404, "<Error><Code>NoSuchKey</Code></Error>", "application/xml", {}};
  return Reply{200, *blob, "application/octet-stream", {}};
}

}  // namespace corvane::standin
