// The server functions of the account backend, one operation each: path and
// query, JSON body (keys in the order written here), and the part of the
// reply callers use. Query values are always percent-encoded. A reply part
// of the wrong JSON type raises FormatError unless a fallback is stated.

#include "api/backup_api_client.h"
#include "common/visible_text.h"
#include "net/url.h"

namespace corvane {

namespace {

// Gives null for a non-object, a missing key and a JSON null alike, so {"data": null} reads as no
// data and callers can step down a reply level by level. The pointer refers into `object` and is
// good only while that lives unchanged.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// "data" when present (any type), else the fallback.
Json dataOr(const Json& reply, Json fallback) {
  // The result is a copy, so callers may pass the temporary that get() or patch() returns.
  const Json* data = member(reply, "data");
  return data ? *data : fallback;
}

// Hands back a copy, so it can wrap a temporary; some callers drop the result and use only the
// check. `what` names the offending part in the error text.
Json expectObject(const Json& value, const std::string& what) {
  if (!value.is_object()) throw FormatError("BackupApiClient: " + what + " is not an object");
  return value;
}

// Returned by value, and a range loop directly over the call keeps that copy alive until the loop
// ends.
Json expectList(const Json& value, const std::string& what) {
  if (!value.is_array()) throw FormatError("BackupApiClient: " + what + " is not a list");
  return value;
}

// Starts as an array, so no items give [] and not null.
Json stringList(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& s : items) list.push_back(s);
  return list;
}

// Meant for one value at a time, in a query or as a path segment such as a device id. Encoding a
// whole path would also change its own separators.
std::string q(const std::string& value) { return uriEncode(value); }

}  // namespace

// ---- Devices ----

Json BackupApiClient::registerDevice(const DeviceRegistration& registration) {
  return post("/register-device", registration.body());
}

// Sends the same path and body as registerDevice, but through send() with its last argument false
// instead of through post().
Json BackupApiClient::registerDeviceAnew(const DeviceRegistration& registration) {
  return send("POST", "/register-device", registration.body(), {}, false);
}

Json BackupApiClient::registerDevice(const std::string& name, const std::string& osVersion,
                                     const std::string& agentVersion) {
  return registerDevice(DeviceRegistration{.name = name, .osVersion = osVersion, .agentVersion = agentVersion});
}

Json BackupApiClient::deviceHeartbeat(const std::string& deviceId, const Json& directiveResults) {
  Json body = {{"device_id", deviceId}};
  // An empty list, null or any non-list leaves the field out, and the heartbeat then carries the
  // device id alone.
  if (directiveResults.is_array() && !directiveResults.empty()) body["directive_results"] = directiveResults;
  return post("/device-heartbeat", body);
}

std::vector<RegisteredDevice> BackupApiClient::listDevices() {
  Json reply = get("/devices");
  const Json* data = member(reply, "data");
  // A reply without the list raises instead of returning no devices, so a malformed answer is not
  // taken for an account without any. An empty list is valid, and entries that are not objects are
  // skipped below.
  if (!data) throw FormatError("BackupApiClient: devices reply has no \"data\" list");
  std::vector<RegisteredDevice> devices;
  for (const auto& entry : expectList(*data, "devices \"data\"")) {
    if (entry.is_object()) devices.push_back(RegisteredDevice::fromJson(entry));
  }
  return devices;
}

Json BackupApiClient::getDeviceDetail(const std::string& deviceId) {
  // Missing data gives an empty object; data of another type raises FormatError.
  return expectObject(dataOr(get("/devices/" + q(deviceId)), Json::object()), "device detail \"data\"");
}

Json BackupApiClient::updateDeviceAlias(const std::optional<std::string>& alias, const std::string& deviceId) {
  // No alias is sent as an explicit null, not left out, so the body differs from one that sets an
  // empty alias.
  Json body = {{"alias", alias ? Json(*alias) : Json(nullptr)}};
  return expectObject(dataOr(patch("/devices/" + q(deviceId), body), Json::object()), "device \"data\"");
}

// ---- Generic file upload ----

Json BackupApiClient::backupInit(const std::string& deviceId, const Json& fileManifest) {
  return post("/backup-init", Json{{"device_id", deviceId}, {"job_type", "file"}, {"file_manifest", fileManifest}});
}

// fileVersions and uploadedChunks are both Json, so the compiler does not notice if a caller swaps
// them; the versions come first here although they are last in the body.
Json BackupApiClient::backupComplete(const Json& fileVersions, const std::string& jobId, const Json& uploadedChunks) {
  return post("/backup-complete",
              Json{{"job_id", jobId}, {"uploaded_chunks", uploadedChunks}, {"file_versions", fileVersions}});
}

// ---- Job tracking ----

std::string BackupApiClient::backupJobTrackStart(const std::string& backupSetId, const std::string& backupSetName,
                                                 const std::string& destination, const std::string& deviceId,
                                                 const std::string& jobType) {
  // The totals open at zero; backupJobTrackFinish later sends the real figures under the job id
  // returned here. The five string parameters stand in alphabetical order, not in the order of the
  // body, so check each one at a call.
  Json reply = post("/backup-job-track", Json{{"device_id", deviceId},
                                              {"job_type", jobType},
                                              {"destination", destination},
                                              {"files_total", 0},
                                              {"total_bytes", 0},
                                              {"backup_set_id", backupSetId},
                                              {"backup_set_name", backupSetName}});
  const Json* data = member(reply, "data");
  const Json* jobId = data ? member(*data, "job_id") : nullptr;
  // The 500 is set here, not read from the reply. Without the id the job could not be finished
  // later, so a missing or non-text one is an error. The exception is built without
  // ServiceDocument, so serviceDocument() stays false.
  if (!jobId || !jobId->is_string()) throw ApiException(500, "backup-job-track did not return job_id");
  return jobId->get<std::string>();
}

void BackupApiClient::backupJobTrackFinish(const JobTrackFinish& f) {
  Json body = {{"job_id", f.jobId},
               {"status", f.status},
               {"files_processed", f.filesProcessed},
               {"bytes_uploaded", f.bytesUploaded},
               {"total_bytes", f.totalBytes},
               {"dedup_savings", 0}};
  // Unset optional fields are left out of the body, not sent as null.
  if (f.errorMessage) body["error_message"] = *f.errorMessage;
  if (f.manifestKey) body["manifest_key"] = *f.manifestKey;
  patch("/backup-job-track", body);
}

// ---- Backup reports ----

Json BackupApiClient::sendBackupReport(const Json& report, const std::string& idempotencyKey) {
  // A non-empty key travels as a header, so a repeated send with the same key can be recognised as
  // the same report. With an empty key no such header is added here.
  Json reply = idempotencyKey.empty() ? post("/send-backup-report", report)
                                      : send("POST", "/send-backup-report", report, {{"Idempotency-Key", idempotencyKey}});
  // The service accepts a report by naming the report it stored. A success
  // status with anything else ("{}", an error, "data": null) is what a proxy,
  // a cache or a confused server says: the report was not stored.
  const Json* data = member(reply, "data");
  const Json* reportId = data ? member(*data, "report_id") : nullptr;
  // An empty id counts as none: {"data": {"report_id": ""}} is refused just like {}.
  if (!reportId || !reportId->is_string() || reportId->get_ref<const std::string&>().empty()) {
    // The top-level error is preferred, then one inside "data". Text is shown as it stands and
    // anything else as JSON, so {"error": {"code": 7}} yields {"code":7}; both pass through
    // shownServerText first.
    const Json* error = member(reply, "error");
    if (!error && data) error = member(*data, "error");
    throw StateError("The account service did not accept the report: its answer names no stored report" +
                     (error ? " (it says: " + shownServerText(error->is_string() ? error->get<std::string>() : error->dump()) + ")"
                            : std::string()));
  }
  return reply;
}

Json BackupApiClient::resendBackupReport(const std::string& reportId, const std::vector<std::string>& recipients) {
  Json body = {{"report_id", reportId}};
  // Without recipients the field is absent, which leaves the choice of addresses to the service.
  if (!recipients.empty()) body["recipients"] = stringList(recipients);
  return patch("/send-backup-report", body);
}

Json BackupApiClient::listReports(int limit) {
  Json reply = get("/reports?limit=" + std::to_string(limit));
  const Json* data = member(reply, "data");
  const Json* reports = data ? member(*data, "reports") : nullptr;
  // A reply without the list counts as no reports, while a "reports" of another type raises
  // FormatError.
  return reports ? expectList(*reports, "\"reports\"") : Json::array();
}

std::optional<Json> BackupApiClient::getReport(const std::string& reportId) {
  Json reply = get("/reports?id=" + q(reportId));
  const Json* data = member(reply, "data");
  const Json* report = data ? member(*data, "report") : nullptr;
  // No value means the reply held no report. Failures of the request itself come out of get() as
  // exceptions and are not turned into this result.
  if (!report) return std::nullopt;
  return expectObject(*report, "\"report\"");
}

std::optional<std::int64_t> BackupApiClient::deleteReportsForSet(const std::string& backupSetId) {
  Json reply = sendDirect("DELETE", "/reports?backup_set_id=" + q(backupSetId));
  const Json* data = member(reply, "data");
  const Json* deleted = data ? member(*data, "deleted") : nullptr;
  // No value means the service gave no whole number, not that nothing was deleted; a stated 0 is
  // returned as 0.
  if (!deleted || !deleted->is_number_integer()) return std::nullopt;
  return deleted->get<std::int64_t>();
}

// ---- Usage reports ----

Json BackupApiClient::getUsageReport(const std::string& period, const std::string& start) {
  std::string path = "/usage-report?period=" + q(period);
  // Only the values are encoded; the "&" and "=" that divide the query must stay as they are. An
  // empty start adds no parameter.
  if (!start.empty()) path += "&start=" + q(start);
  return expectObject(dataOr(get(path), Json::object()), "usage report \"data\"");
}

Json BackupApiClient::sendUsageReport(const std::string& period, const std::vector<std::string>& recipients,
                                      const std::string& periodStart) {
  Json body = {{"period", period}};
  if (!periodStart.empty()) body["period_start"] = periodStart;
  if (!recipients.empty()) body["recipients"] = stringList(recipients);
  Json reply = post("/usage-report", body);
  // The reply is its own fallback: {"data": {"sent": true}} returns the inner object, and {"sent":
  // true} is returned whole.
  return dataOr(reply, reply);
}

// ---- Notification addresses ----

Json BackupApiClient::listNotificationEmails() {
  Json reply = get("/notification-emails");
  const Json* data = member(reply, "data");
  Json list = Json::array();
  // More lenient than listDevices: data that is missing or not a list gives an empty list instead
  // of FormatError.
  if (!data || !data->is_array()) return list;
  for (const auto& entry : *data) {
    if (entry.is_object()) list.push_back(entry);
  }
  return list;
}

void BackupApiClient::createNotificationEmail(const std::string& address) {
  try {
    post("/notification-emails", Json{{"email", address},
                                      {"notify_on_success", true},
                                      {"notify_on_failure", true},
                                      {"notify_on_warning", true},
                                      {"notify_on_ransomware", true}});
  } catch (const ApiException& e) {
    // The bare throw passes on the original object, so a caller can still catch a derived type
    // such as SignInExpiredError.
    if (e.statusCode() != 409) throw;  // 409: the address is there already
  }
}

void BackupApiClient::deleteNotificationEmail(const std::string& entryId) {
  sendDirect("DELETE", "/notification-emails?id=" + q(entryId));
}

// ---- Backup-set synchronisation ----

Json BackupApiClient::listRemoteBackupSets(const std::optional<IsoTime>& since) {
  std::string path = "/backup-sets-sync";
  // Without a time no filter is sent. The ISO text is encoded because it contains colons.
  if (since) path += "?since=" + q(since->toIsoString());
  return expectObject(dataOr(get(path), Json::object()), "backup-sets-sync \"data\"");
}

Json BackupApiClient::upsertRemoteBackupSet(const Json& serverRow) {
  Json reply = post("/backup-sets-sync", serverRow);
  const Json* data = member(reply, "data");
  const Json* set = data ? member(*data, "set") : nullptr;
  // An empty object says only that the reply named no set; a failed request leaves through an
  // exception from post().
  return set ? expectObject(*set, "\"set\"") : Json::object();
}

void BackupApiClient::deleteRemoteBackupSet(const std::string& backupSetId) {
  del("/backup-sets-sync?id=" + q(backupSetId));
}

// ---- File snapshot restore ----

Json BackupApiClient::fileSnapshotRestoreManifest(const std::string& jobId) {
  // Returns the whole reply, without unwrapping "data" or checking its shape, so the caller has to
  // do both.
  return post("/file-snapshot-restore", Json{{"job_id", jobId}});
}

// ---- AI assets ----

Json BackupApiClient::aiAssetRegister(const Json& metadata, const std::string& name, const std::string& provider,
                                      std::int64_t sizeBytes) {
  // The AI calls share one path and are told apart by the action in the query, which stays there
  // even when the rest travels in a POST body.
  return post("/ai-asset-capture?action=register", Json{{"asset_type", "ai_vector_db"},
                                                         {"provider", provider},
                                                         {"name", name},
                                                         {"size_bytes", sizeBytes},
                                                         {"metadata", metadata}});
}

// sizeBytes and encryptedSize have the same type and go to different fields. The parameters stand
// in alphabetical order, not in the order of the body, so match them by name when changing a call.
Json BackupApiClient::aiAssetSnapshot(const std::string& assetId, const Json& chunkHashes, std::int64_t encryptedSize,
                                      const std::string& jobId, const Json& metadata, std::int64_t sizeBytes,
                                      const std::string& versionLabel) {
  return post("/ai-asset-capture?action=snapshot", Json{{"asset_id", assetId},
                                                         {"job_id", jobId},
                                                         {"version_label", versionLabel},
                                                         {"size_bytes", sizeBytes},
                                                         {"encrypted_size", encryptedSize},
                                                         {"chunk_hashes", chunkHashes},
                                                         {"metadata", metadata}});
}

Json BackupApiClient::aiAssetSnapshots(const std::string& assetId) {
  Json reply = get("/ai-asset-capture?action=snapshots&asset_id=" + q(assetId));
  // The list sits at the top level of this reply, not under "data". One entry that is not an
  // object rejects the whole list, whereas listDevices skips such entries.
  const Json* list = member(reply, "snapshots");
  if (!list) return Json::array();
  for (const auto& entry : expectList(*list, "\"snapshots\"")) expectObject(entry, "a snapshot");
  return *list;
}

Json BackupApiClient::aiAssetSnapshotDetail(const std::string& snapshotId) {
  return get("/ai-asset-capture?action=get_snapshot_detail&id=" + q(snapshotId));
}

Json BackupApiClient::aiAssetChunkUrls(const Json& chunkHashes) {
  Json reply = post("/ai-asset-capture?action=chunk_urls", Json{{"chunk_hashes", chunkHashes}});
  // Checked like the snapshots above. The entries are not compared with chunkHashes, so a caller
  // must not assume one address for each hash.
  const Json* list = member(reply, "chunk_urls");
  if (!list) return Json::array();
  for (const auto& entry : expectList(*list, "\"chunk_urls\"")) expectObject(entry, "a chunk address");
  return *list;
}

Json BackupApiClient::aiConnectionCreate(const std::string& displayName, const std::string& encryptedCredential,
                                         const std::optional<std::string>& endpoint, const std::string& provider) {
  // The credential is sent exactly as given; nothing here encrypts it, so the caller must have
  // done so.
  Json body = {{"provider", provider}, {"display_name", displayName}, {"encrypted_credential", encryptedCredential}};
  // Left out only when absent; an empty endpoint is still sent.
  if (endpoint) body["endpoint"] = *endpoint;
  return post("/ai-asset-capture?action=connection_create", body);
}

Json BackupApiClient::aiConnectionList() { return get("/ai-asset-capture?action=connection_list"); }

Json BackupApiClient::aiConnectionGet(const std::string& connectionId) {
  return get("/ai-asset-capture?action=connection_get&id=" + q(connectionId));
}

Json BackupApiClient::aiConnectionDelete(const std::string& connectionId) {
  // Deletion is a POST with the id in the JSON body, so the id needs no percent-encoding here.
  return post("/ai-asset-capture?action=connection_delete", Json{{"id", connectionId}});
}

}  // namespace corvane
