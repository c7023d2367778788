// Three `reports retry-pending` processes over one queue of reports against
// the account-backend stand-in: every queued report reaches the backend
// exactly once, and the queue ends empty.
#include "account_backend/account_backend_server.h"
#include "api/supabase_auth.h"
#include "net/curl_http_transport.h"
#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {
namespace {

constexpr const char* kApiKey = "public-anon-key-for-tests";
constexpr const char* kDevice = "0a1b2c3d-0000-4000-8000-00000000abcd";

class ReportsRetryE2eTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    standin::AccountBackendOptions options;
    options.dbPath = (scratch() / "backend.db").string();
    options.apiKey = kApiKey;
    server_ = std::make_unique<standin::AccountBackendServer>(options);
    server_->start(0);
    server_->createUser("ada@example.com", "correct horse battery");
    BackendEndpoint endpoint;
    endpoint.projectUrl = server_->rootUrl();
    endpoint.apiKey = kApiKey;
    SupabaseAuth auth(endpoint, std::make_shared<CurlHttpTransport>());
    const AuthResult session = auth.signIn(std::nullopt, "ada@example.com", "correct horse battery");
    db().saveSetting("supabase_url", server_->functionsUrl());
    db().saveSetting("supabase_anon_key", kApiKey);
    db().saveSetting("access_token", session.accessToken);
    db().saveSetting("refresh_token", session.refreshToken);
    db().saveSetting("device_id", kDevice);
  }
  void TearDown() override {
    server_->stop();
    CliTest::TearDown();
  }

  std::unique_ptr<standin::AccountBackendServer> server_;
};

TEST_F(ReportsRetryE2eTest, ThreeProcessesRetryingOneQueuePostEachReportOnce) {
  constexpr int kReports = 24;
  for (int i = 0; i < kReports; ++i) {
    const Json body{{"job_id", nullptr},         {"device_id", kDevice},
                    {"backup_set_id", "set-" + std::to_string(i)}, {"backup_set_name", "Set " + std::to_string(i)},
                    {"status", "success"},       {"send_email", false}};
    db().enqueuePendingBackupReport("job-" + std::to_string(i), "set-" + std::to_string(i), body.dump(), "offline");
  }
  // Each post takes a moment, so the three passes overlap.
  server_->addFault({.method = "POST", .pathPrefix = "/functions/v1/send-backup-report", .status = 0, .body = "",
                     .contentType = "application/json", .delayMs = 40, .times = -1});

  std::vector<Spawned> procs;
  for (int p = 0; p < 3; ++p) {
    procs.push_back(spawnCli({"reports", "retry-pending", "--json"}, scratch() / "procs", "retry-" + std::to_string(p)));
  }
  int retried = 0;
  for (const Spawned& s : procs) {
    const int code = waitExit(s);
    EXPECT_TRUE(code == 0 || code == 1) << code << s.output();
    const Json reply = Json::parse(readFile(s.out), nullptr, false);
    ASSERT_TRUE(reply.is_object()) << s.output();
    retried += reply.value("retried", 0);
  }
  EXPECT_EQ(retried, kReports);
  const nlohmann::json counts =
      server_->query("SELECT backup_set_id, COUNT(*) AS n FROM reports GROUP BY backup_set_id ORDER BY backup_set_id");
  ASSERT_EQ(counts.size(), static_cast<std::size_t>(kReports));
  for (const auto& row : counts) EXPECT_EQ(row["n"], 1) << row.dump();
  EXPECT_TRUE(db().getPendingBackupReports().empty());
}

// Reports this installation queued before its device id changed (the
// device removed at the account and registered anew) are this machine's:
// `reports retry-pending` sends them under the id the account knows now. A
// report of an id this machine never held, of a set not made here (a
// database copied from another machine), stays queued.
TEST_F(ReportsRetryE2eTest, ReportsQueuedUnderAnEarlierDeviceIdOfThisMachineAreSentAsItsDeviceNow) {
  BackendEndpoint endpoint;
  endpoint.projectUrl = server_->rootUrl();
  endpoint.apiKey = kApiKey;
  SupabaseAuth auth(endpoint, std::make_shared<CurlHttpTransport>());
  const AuthResult session = auth.signIn(std::nullopt, "ada@example.com", "correct horse battery");
  const DeviceRegistration registration{.name = "pc-1", .osVersion = "Linux", .agentVersion = "1.0",
                                        .platform = "linux", .installationId = db().installation()};
  const Json first = auth.registerDevice(session.accessToken, registration)["data"];
  db().saveDeviceRegistration(first["device_id"], first["device_key"]);
  // Removed at the account: the next registration gives a new device.
  server_->query("UPDATE devices SET status = 'revoked' WHERE id = ?", Json::array({first["device_id"]}));
  const Json now = auth.registerDevice(session.accessToken, registration)["data"];
  ASSERT_NE(now["device_id"], first["device_id"]);
  db().saveDeviceRegistration(now["device_id"], now["device_key"]);

  // Queued before this build kept device keys: known by its set, made here.
  db().saveBackupSet(BackupSet({.id = "made-here", .name = "Docs"}));
  const std::string neverHeld = "0f0f0f0f-0000-4000-8000-000000000001";
  struct Queued {
    std::string job, setId, deviceId;
  };
  const std::vector<Queued> queued = {{"job-earlier", "set-gone", first["device_id"]},
                                      {"job-made-here", "made-here", neverHeld},
                                      {"job-elsewhere", "set-elsewhere", neverHeld}};
  for (const Queued& q : queued) {
    const Json body{{"job_id", nullptr}, {"device_id", q.deviceId}, {"backup_set_id", q.setId},
                    {"backup_set_name", q.setId}, {"status", "success"}, {"send_email", false}};
    db().enqueuePendingBackupReport(q.job, q.setId, body.dump(), "offline");
  }

  const CliRun run = cli({"reports", "retry-pending"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;  // one left queued
  EXPECT_NE(run.out.find("set=set-elsewhere job=job-elsewhere left queued: queued by another device"), std::string::npos)
      << run.out;
  const Json sent = server_->query("SELECT backup_set_id, device_id FROM reports ORDER BY backup_set_id");
  EXPECT_EQ(sent, (Json::array({{{"backup_set_id", "made-here"}, {"device_id", now["device_id"]}},
                                {{"backup_set_id", "set-gone"}, {"device_id", now["device_id"]}}})));
  const std::vector<Json> left = db().getPendingBackupReports();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["job_id"], "job-elsewhere");
}

}  // namespace
}  // namespace corvane::clitest
