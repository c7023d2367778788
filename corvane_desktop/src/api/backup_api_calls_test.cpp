// Every server function call against the stand-in: the request as the
// stand-in recorded it (method, path, query, body keys in order) and the part
// of the reply the call hands back, then the fallbacks for replies that lack it.

#include <gtest/gtest.h>

#include "api/api_test_fixture.h"
#include "api/backup_api_client.h"
#include "hashing/content_hasher.h"
#include "net/url.h"

namespace corvane {
namespace {

using testing::StandinTest;
using nlohmann::json;

class BackupApiCallsTest : public StandinTest {
 protected:
  // The base SetUp has to run first, because the sign-in and the client options use the auth,
  // transport and endpoint it leaves behind. Registering goes through the client under test, so
  // "/register-device" is the last recorded function call when a test body begins.
  void SetUp() override {
    StandinTest::SetUp();
    AuthResult s = auth_->signIn(std::nullopt, kEmail, kPassword);
    BackupApiClientOptions o;
    o.transport = transport_;
    api_ = BackupApiClient::forEndpoint(endpoint_, o);
    api_->setAuth(s.accessToken, s.refreshToken);
    Json reg = api_->registerDevice("PC-01", "10.0.19045", "1.27.3");
    deviceId_ = reg["data"]["device_id"];
    // From here on the client's requests can carry the device key, which is not known until the
    // registration reply arrives.
    api_->setDeviceKey(reg["data"]["device_key"].get<std::string>());
  }

  // The last request to a server function, checked against what the call must send.
  void expectSent(const std::string& method, const std::string& path, const std::string& query,
                  const json& bodyKeys = nullptr) {
    // Keeps overwriting the result while walking the whole log, so the newest function call wins
    // and requests on other paths, such as the sign-in, are passed over. It must therefore be
    // called before the next function call is made.
    json last;
    for (const auto& r : server_->requests()) {
      // rfind with position 0 is a starts-with test: it can match only at the beginning of the
      // path.
      if (r["path"].get<std::string>().rfind("/functions/v1/", 0) == 0) last = r;
    }
    SCOPED_TRACE(last.dump());
    EXPECT_EQ(last["method"], method);
    EXPECT_EQ(last["path"], "/functions/v1" + path);
    EXPECT_EQ(last["query"], query);
    // A null bodyKeys, the default, demands that no body was sent. Otherwise the arrays are
    // compared element by element, so a key that is missing, extra or in another position fails
    // the check.
    if (bodyKeys.is_null()) EXPECT_TRUE(last["body"].is_null());
    else EXPECT_EQ(last["body_keys"], bodyKeys);
    EXPECT_LT(last["status"].get<int>(), 400);
  }

  // Must be set up before the call it is meant for. The path is a prefix: "/devices/" covers the
  // calls on one device, while the list call on "/devices" needs the shorter form.
  void reply(const std::string& path, const std::string& body, int status = 200) {
    standin::AccountBackendFault f;
    f.pathPrefix = "/functions/v1" + path;
    f.status = status;
    f.body = body;
    server_->addFault(f);
  }

  std::unique_ptr<BackupApiClient> api_;
  std::string deviceId_;
};

// Follows one device through its calls. The order matters: the first check reads the request left
// by SetUp, and the job tracked near the end is what the device detail must show.
TEST_F(BackupApiCallsTest, DeviceCallsAndHeartbeatDirectives) {
  expectSent("POST", "/register-device", "", {"name", "platform", "os_version", "agent_version"});

  Json beat = api_->deviceHeartbeat(deviceId_);
  expectSent("POST", "/device-heartbeat", "", {"device_id"});
  EXPECT_EQ(beat["pending_directives"], Json::array());
  EXPECT_TRUE(beat["profile"].contains("storage_used_bytes"));

  // The beat before this one returned an empty list, so the single directive in the next one can
  // only be this one, matched by its id.
  std::string directive = server_->queueDirective(deviceId_, "pause_device_backups", {{"duration_hours", 2}});
  beat = api_->deviceHeartbeat(deviceId_);
  ASSERT_EQ(beat["pending_directives"].size(), 1u);
  EXPECT_EQ(beat["pending_directives"][0]["id"], directive);
  EXPECT_EQ(beat["pending_directives"][0]["payload"]["duration_hours"], 2);
  // Results travel on the same heartbeat call; the directive_results key appears only when results
  // are passed, as the plain beat above shows.
  api_->deviceHeartbeat(deviceId_, Json::array({{{"directive_id", directive}, {"status", "completed"}}}));
  expectSent("POST", "/device-heartbeat", "", {"device_id", "directive_results"});
  EXPECT_EQ(server_->directiveResults()[0]["state"], "completed");

  auto devices = api_->listDevices();
  expectSent("GET", "/devices", "");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, deviceId_);
  EXPECT_EQ(devices[0].displayAgentVersion(), "1.27.3");

  Json renamed = api_->updateDeviceAlias(std::string("Front desk"), deviceId_);
  expectSent("PATCH", "/devices/" + deviceId_, "", {"alias"});
  // The reply of the alias call can be parsed as a device, and its display name is then the alias
  // rather than the registered "PC-01".
  EXPECT_EQ(RegisteredDevice::fromJson(renamed).displayName(), "Front desk");

  // files_total and total_bytes are sent although the caller gives neither at the start of a job.
  std::string jobId = api_->backupJobTrackStart("set-1", "Documents", "cloud", deviceId_, "file");
  expectSent("POST", "/backup-job-track", "",
             {"device_id", "job_type", "destination", "files_total", "total_bytes", "backup_set_id", "backup_set_name"});
  // An absent optional is left out of the body, not sent as null: this finish has a manifest key
  // and no error text, and the next one has the reverse.
  api_->backupJobTrackFinish({jobId, "complete", 3, 100, 200, std::nullopt, std::string("users/u/m.json")});
  expectSent("PATCH", "/backup-job-track", "",
             {"job_id", "status", "files_processed", "bytes_uploaded", "total_bytes", "dedup_savings", "manifest_key"});
  api_->backupJobTrackFinish({jobId, "failed", 0, 0, 0, std::string("disk full"), std::nullopt});
  expectSent("PATCH", "/backup-job-track", "",
             {"job_id", "status", "files_processed", "bytes_uploaded", "total_bytes", "dedup_savings", "error_message"});

  Json detail = api_->getDeviceDetail(deviceId_);
  expectSent("GET", "/devices/" + deviceId_, "");
  // Both finishes name the same job id, so there is one job, and the later "failed" has replaced
  // "complete".
  ASSERT_EQ(detail["recent_jobs"].size(), 1u);
  EXPECT_EQ(detail["recent_jobs"][0]["status"], "failed");
  EXPECT_EQ(detail["recent_jobs"][0]["backup_set_name"], "Documents");
}

// Walks one chunk through the whole cycle: announce the file, upload the chunk, complete the job,
// ask for the restore manifest and download the chunk again. Each step takes its id or URL from
// the reply before it.
TEST_F(BackupApiCallsTest, FileUploadAndSnapshotRestoreManifest) {
  Bytes chunk = toBytes("one small file, one chunk");
  std::string hash = hashChunk(chunk);
  Json manifest = Json::array({{{"path", "ai/a.jsonl"}, {"hash", hash}, {"size", chunk.size()}, {"modified_at", "2026-01-01T00:00:00.000Z"}}});
  Json init = api_->backupInit(deviceId_, manifest);
  expectSent("POST", "/backup-init", "", {"device_id", "job_type", "file_manifest"});
  std::string jobId = init["data"]["job_id"];
  // One file made of one chunk that the vault does not hold yet, hence exactly one upload URL.
  ASSERT_EQ(init["data"]["presigned_urls"].size(), 1u);
  HttpRequest put;
  put.method = "PUT";
  put.url = init["data"]["presigned_urls"][0]["url"];
  put.body = chunk;
  // The upload goes straight through the transport, so the client adds neither its bearer token
  // nor the device key; the presigned URL has to be enough.
  EXPECT_EQ(transport_->send(put).status, 200);

  // The init manifest has one hash per file, while a file version lists its chunk hashes, which
  // the restore reply returns.
  Json versions = Json::array({{{"path", "ai/a.jsonl"}, {"chunk_hashes", {hash}}, {"size", chunk.size()}, {"modified_at", "2026-01-01T00:00:00.000Z"}}});
  api_->backupComplete(versions, jobId, Json::array({hash}));
  expectSent("POST", "/backup-complete", "", {"job_id", "uploaded_chunks", "file_versions"});

  Json restore = api_->fileSnapshotRestoreManifest(jobId);
  expectSent("POST", "/file-snapshot-restore", "", {"job_id"});
  EXPECT_EQ(restore["files"][0]["chunk_hashes"], Json::array({hash}));
  EXPECT_EQ(restore["missing_chunks"], Json::array());
  HttpRequest get;
  // chunk_urls is keyed by chunk hash, and the body fetched there must equal the uploaded bytes
  // exactly.
  get.url = restore["chunk_urls"][hash];
  EXPECT_EQ(transport_->send(get).body, chunk);

  // A second upload of the same file finds it in the vault.
  EXPECT_EQ(api_->backupInit(deviceId_, manifest)["data"]["existing_chunks"], Json::array({hash}));
}

// The steps build on each other: the stored address becomes the report's default recipient, the
// report feeds the list and the usage figures, and the deletions at the end undo both.
TEST_F(BackupApiCallsTest, ReportsUsageAndNotificationAddresses) {
  api_->createNotificationEmail("Ops@Example.com");
  expectSent("POST", "/notification-emails", "",
             {"email", "notify_on_success", "notify_on_failure", "notify_on_warning", "notify_on_ransomware"});
  // The address was stored in lower case, so this spelling is a duplicate. The client treats the
  // 409 as success, which is why the status is read from the log instead.
  EXPECT_NO_THROW(api_->createNotificationEmail("ops@example.com"));  // 409: already there
  EXPECT_EQ(server_->requests().back()["status"], 409);
  Json emails = api_->listNotificationEmails();
  expectSent("GET", "/notification-emails", "");
  ASSERT_EQ(emails.size(), 1u);
  EXPECT_EQ(emails[0]["email"], "ops@example.com");

  // The report names no recipients, so the reply must show the one address stored above.
  Json report = {{"job_id", nullptr},          {"device_id", deviceId_}, {"backup_set_id", "set-1"},
                 {"backup_set_name", "Docs"},  {"destination_label", "Corvane Cloud"},
                 {"status", "success"},        {"bytes_uploaded", 10},   {"counts", {{"new", 2}, {"total", 2}}},
                 {"send_email", true}};
  Json sent = api_->sendBackupReport(report);
  // The report goes out exactly as the caller built it, keys in its order.
  json reportKeys = json::array();
  for (const auto& item : report.items()) reportKeys.push_back(item.key());
  expectSent("POST", "/send-backup-report", "", reportKeys);
  EXPECT_EQ(sent["data"]["recipients"], Json::array({"ops@example.com"}));
  std::string reportId = sent["data"]["report_id"];

  // Without recipients the key is left out of the body; with them, they replace the earlier list,
  // as email_recipients shows further down.
  api_->resendBackupReport(reportId);
  expectSent("PATCH", "/send-backup-report", "", {"report_id"});
  Json resent = api_->resendBackupReport(reportId, {"boss@example.com"});
  expectSent("PATCH", "/send-backup-report", "", {"report_id", "recipients"});
  EXPECT_EQ(resent["data"]["recipients"], Json::array({"boss@example.com"}));

  Json reports = api_->listReports(500);
  expectSent("GET", "/reports", "limit=500");
  ASSERT_EQ(reports.size(), 1u);
  // Taken from counts.total in the report, not from the number of new files, although both are 2
  // here.
  EXPECT_EQ(reports[0]["total_files"], 2);
  auto one = api_->getReport(reportId);
  expectSent("GET", "/reports", "id=" + reportId);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ((*one)["email_recipients"], Json::array({"boss@example.com"}));

  // An empty start date drops the start parameter altogether; the POST form below drops
  // period_start in the same way.
  Json usage = api_->getUsageReport("weekly", "");
  expectSent("GET", "/usage-report", "period=weekly");
  EXPECT_EQ(usage["total_backups"], 1);
  api_->getUsageReport("monthly", "2026-01-01");
  expectSent("GET", "/usage-report", "period=monthly&start=2026-01-01");
  api_->sendUsageReport("weekly", {}, "");
  expectSent("POST", "/usage-report", "", {"period"});
  Json usageSent = api_->sendUsageReport("monthly", {"a@example.com"}, "2026-01-01");
  expectSent("POST", "/usage-report", "", {"period", "period_start", "recipients"});
  EXPECT_EQ(usageSent["recipients"], Json::array({"a@example.com"}));

  // The count comes from the reply: one report was filed under set-1.
  EXPECT_EQ(api_->deleteReportsForSet("set-1"), 1);
  expectSent("DELETE", "/reports", "backup_set_id=set-1");
  api_->deleteNotificationEmail(emails[0]["id"]);
  expectSent("DELETE", "/notification-emails", "id=" + emails[0]["id"].get<std::string>());
  EXPECT_EQ(api_->listNotificationEmails(), Json::array());
  // The report and its two resends account for three mails, and usage mails may add to them.
  EXPECT_GE(server_->outbox().size(), 3u);
}

// Syncs by cursor: each list reply carries the server's time, and passing it back as since asks
// for what changed after it. Using the server's time keeps the local clock out of it.
TEST_F(BackupApiCallsTest, BackupSetSyncWithDeletionMarkers) {
  Json first = api_->listRemoteBackupSets(std::nullopt);
  expectSent("GET", "/backup-sets-sync", "");
  EXPECT_EQ(first["sets"], Json::array());
  auto cursor = IsoTime::parse(first["server_time"]);
  ASSERT_TRUE(cursor.has_value());

  Json row = {{"id", "set-1"}, {"name", "Docs"}, {"backup_type", "file"}, {"owning_device_id", deviceId_}};
  Json stored = api_->upsertRemoteBackupSet(row);
  expectSent("POST", "/backup-sets-sync", "", {"id", "name", "backup_type", "owning_device_id"});
  EXPECT_TRUE(stored["updated_at"].is_string());

  Json changed = api_->listRemoteBackupSets(cursor);
  expectSent("GET", "/backup-sets-sync", "since=" + uriEncode(cursor->toIsoString()));
  // expectSent builds its value with the same uriEncode, so it would not notice colons left bare;
  // this looks for the encoded colon itself.
  EXPECT_NE(server_->requests().back()["query"].get<std::string>().find("%3A"), std::string::npos);
  ASSERT_EQ(changed["sets"].size(), 1u);
  EXPECT_TRUE(changed["sets"][0]["deleted_at"].is_null());

  auto next = IsoTime::parse(changed["server_time"]);
  // The set was already delivered before this cursor, so it is not listed again.
  EXPECT_EQ(api_->listRemoteBackupSets(next)["sets"], Json::array());
  // An id with a space and a slash must be escaped to stay one query value: "set 1/x" becomes
  // "set%201%2Fx". No such set exists, yet the delete is accepted.
  api_->deleteRemoteBackupSet("set 1/x");
  expectSent("DELETE", "/backup-sets-sync", "id=set%201%2Fx");
  api_->deleteRemoteBackupSet("set-1");
  // With the cursor that gave an empty list a moment ago, the deleted set now comes back as a row
  // with deleted_at filled in, which is how another device learns of it.
  Json marker = api_->listRemoteBackupSets(next)["sets"];
  ASSERT_EQ(marker.size(), 1u);
  EXPECT_EQ(marker[0]["id"], "set-1");
  EXPECT_TRUE(marker[0]["deleted_at"].is_string());
}

// All these calls share one path and are told apart by the action parameter, so the query check
// carries most of the weight here.
TEST_F(BackupApiCallsTest, AiAssetActions) {
  Json asset = api_->aiAssetRegister({{"index_name", "docs"}}, "prod / docs", "pinecone", 1234);
  expectSent("POST", "/ai-asset-capture", "action=register", {"asset_type", "provider", "name", "size_bytes", "metadata"});
  std::string assetId = asset["asset"]["id"];

  // This chunk is hashed but never uploaded. The snapshot accepts it, and chunk_urls below must
  // then answer with an entry whose url is null.
  std::string hash = hashChunk(toBytes("x"));
  Json snap = api_->aiAssetSnapshot(assetId, Json::array({hash}), 60, "job-1", Json::object(), 1234, "v1");
  expectSent("POST", "/ai-asset-capture", "action=snapshot",
             {"asset_id", "job_id", "version_label", "size_bytes", "encrypted_size", "chunk_hashes", "metadata"});
  std::string snapId = snap["snapshot"]["id"];

  Json list = api_->aiAssetSnapshots(assetId);
  expectSent("GET", "/ai-asset-capture", "action=snapshots&asset_id=" + assetId);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["chunk_hashes"], Json::array({hash}));
  Json detail = api_->aiAssetSnapshotDetail(snapId);
  expectSent("GET", "/ai-asset-capture", "action=get_snapshot_detail&id=" + snapId);
  EXPECT_EQ(detail["asset"]["provider"], "pinecone");

  Json urls = api_->aiAssetChunkUrls(Json::array({hash}));
  expectSent("POST", "/ai-asset-capture", "action=chunk_urls", {"chunk_hashes"});
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_TRUE(urls[0]["url"].is_null());  // not in the vault

  // Without an endpoint the key is left out; the second connection has one and sends it last.
  api_->aiConnectionCreate("Prod", "enc:abc", std::nullopt, "pinecone");
  expectSent("POST", "/ai-asset-capture", "action=connection_create", {"provider", "display_name", "encrypted_credential"});
  Json created = api_->aiConnectionCreate("Eu", "enc:def", std::string("https://eu.example"), "pinecone");
  expectSent("POST", "/ai-asset-capture", "action=connection_create",
             {"provider", "display_name", "encrypted_credential", "endpoint"});
  std::string connId = created["connection"]["id"];
  EXPECT_EQ(api_->aiConnectionList()["connections"].size(), 2u);
  expectSent("GET", "/ai-asset-capture", "action=connection_list");
  EXPECT_EQ(api_->aiConnectionGet(connId)["connection"]["encrypted_credential"], "enc:def");
  expectSent("GET", "/ai-asset-capture", "action=connection_get&id=" + connId);
  // Deleting a connection is a POST with the id in the body, unlike the DELETE calls for sets,
  // reports and addresses.
  api_->aiConnectionDelete(connId);
  expectSent("POST", "/ai-asset-capture", "action=connection_delete", {"id"});
}

// Sets out which gaps a call tolerates. A missing part mostly becomes an empty array, an empty
// object or nullopt, while a few wrong shapes, a missing job id and a server error must throw.
TEST_F(BackupApiCallsTest, FallbacksWhenTheReplyLacksItsPart) {
  reply("/reports", R"({"data":{}})");
  EXPECT_EQ(api_->listReports(5), Json::array());
  reply("/reports", R"({})");
  EXPECT_FALSE(api_->getReport("r").has_value());
  // The count is a string here, and it is not converted: the caller gets nullopt rather than 3.
  reply("/reports", R"({"data":{"deleted":"3"}})");
  EXPECT_FALSE(api_->deleteReportsForSet("s").has_value());
  reply("/notification-emails", R"({"data":{"a":1}})");
  EXPECT_EQ(api_->listNotificationEmails(), Json::array());
  reply("/devices/", R"({})");
  EXPECT_EQ(api_->getDeviceDetail(deviceId_), Json::object());
  reply("/devices/", R"({"data":null})");
  EXPECT_EQ(api_->updateDeviceAlias(std::nullopt, deviceId_), Json::object());
  reply("/usage-report", R"({})");
  EXPECT_EQ(api_->getUsageReport("weekly", ""), Json::object());
  reply("/usage-report", R"({"recipients":[]})");
  EXPECT_EQ(api_->sendUsageReport("weekly", {}, ""), Json({{"recipients", Json::array()}}));
  reply("/backup-sets-sync", R"({})");
  EXPECT_EQ(api_->listRemoteBackupSets(std::nullopt), Json::object());
  reply("/backup-sets-sync", R"({"data":{}})");
  EXPECT_EQ(api_->upsertRemoteBackupSet({{"id", "s"}}), Json::object());
  reply("/ai-asset-capture", R"({})");
  EXPECT_EQ(api_->aiAssetSnapshots("a"), Json::array());
  reply("/ai-asset-capture", R"({})");
  EXPECT_EQ(api_->aiAssetChunkUrls(Json::array()), Json::array());
  // The entry that is not an object is skipped, leaving only d1.
  reply("/devices", R"({"data":[1,{"id":"d1"}]})");
  EXPECT_EQ(api_->listDevices().size(), 1u);

  reply("/backup-job-track", R"({"data":{}})");
  try {
    api_->backupJobTrackStart("s", "n", "cloud", deviceId_, "file");
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.statusCode(), 500);
    EXPECT_STREQ(e.what(), "ApiException(500): backup-job-track did not return job_id");
  }
  // Data of the wrong type is an error here, unlike the notification list above, which turns an
  // object into an empty array.
  reply("/devices", R"({"data":{"x":1}})");
  EXPECT_THROW(api_->listDevices(), FormatError);
  reply("/reports", R"({"data":{"reports":{}}})");
  EXPECT_THROW(api_->listReports(5), FormatError);
  // Only the duplicate answer is forgiven when an address is added; a 500 still reaches the
  // caller.
  reply("/notification-emails", R"({"error":"boom"})", 500);
  EXPECT_THROW(api_->createNotificationEmail("x@example.com"), ApiException);
}

}  // namespace
}  // namespace corvane
