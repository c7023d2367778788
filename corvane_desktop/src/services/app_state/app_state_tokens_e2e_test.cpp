// One session shared by three kinds of process for a minute: the window's
// state in the test process (set synchronisation every 250 ms), a real
// background runner running a queued backup after another (job tracking and
// reports at the backend) and one `corvane reports list` after another, all
// on one database, against the account-backend stand-in with access tokens
// that live 2 seconds and single-use refresh tokens. Nobody is signed out,
// and the stand-in never sees a spent refresh token.
#include <iostream>

#include "account_backend/account_backend_server.h"
#include "api/supabase_auth.h"
#include "net/curl_http_transport.h"
#include "testkit/app_state_e2e_test_fixture.h"

namespace corvane::clitest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kApiKey = "public-anon-key-for-tests";
constexpr const char* kEmail = "ada@example.com";
constexpr const char* kPassword = "correct horse battery";

class SharedSessionE2eTest : public AppStateE2eBed {
 protected:
  void SetUp() override {
    AppStateE2eBed::SetUp();
    standin::AccountBackendOptions options;
    options.dbPath = (scratch() / "backend.db").string();
    options.apiKey = kApiKey;
    options.accessTokenTtlSeconds = 2;
    server_ = std::make_unique<standin::AccountBackendServer>(options);
    server_->start(0);
    userId_ = server_->createUser(kEmail, kPassword);
    BackendEndpoint endpoint;
    endpoint.projectUrl = server_->rootUrl();
    endpoint.apiKey = kApiKey;
    endpoint.timeout = seconds(10);
    const AuthResult session =
        SupabaseAuth(endpoint, std::make_shared<CurlHttpTransport>()).signIn(std::nullopt, kEmail, kPassword);
    // The device, registered as the sign-in page does, on the first token.
    auto api = BackupApiClient::forEndpoint(endpoint, {});
    api->setAuth(session.accessToken, session.refreshToken);
    const Json reg = api->registerDevice("THIS-PC", "10.0.19045", "1.27.3");
    db().saveSetting("supabase_url", server_->functionsUrl());
    db().saveSetting("supabase_anon_key", kApiKey);
    db().saveSetting("access_token", session.accessToken);
    db().saveSetting("refresh_token", session.refreshToken);
    db().saveSetting("user_email", kEmail);
    db().saveSetting("account_user_id", userId_);
    db().saveSetting("device_id", reg["data"]["device_id"].get<std::string>());
    db().saveSetting("device_key", reg["data"]["device_key"].get<std::string>());
  }
  void TearDown() override {
    AppStateE2eBed::TearDown();
    server_->stop();
  }

  // Requests to `path` answered with `status`.
  std::size_t answered(const std::string& method, const std::string& path, int status) const {
    std::size_t n = 0;
    for (const auto& r : server_->requests())
      if (r["method"] == method && r["path"] == path && r["status"] == status) ++n;
    return n;
  }

  std::size_t refreshes() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests())
      if (r["path"] == "/auth/v1/token" && r["query"].get<std::string>().find("refresh_token") != std::string::npos &&
          r["status"] == 200)
        ++n;
    return n;
  }

  std::string commandStatus(std::int64_t id) {
    const auto rows = db().db().query("SELECT status FROM service_commands WHERE id = ?", {id});
    return rows.empty() ? "" : rows.front().value("status", "");
  }

  std::unique_ptr<standin::AccountBackendServer> server_;
  std::string userId_;
};

TEST_F(SharedSessionE2eTest, WindowServiceAndCommandLineShareOneSessionForAMinute) {
  const fs::path source = folder("source");
  writeFile(source / "a.txt", "alpha");
  db().saveBackupSet(BackupSet({.id = "tok",
                                .name = "Tokens",
                                .includePaths = {source.string()},
                                .scheduleType = "manual",
                                .destinations = {DestinationConfig(BackupDestination::localPc, folder("dest").string())}}));
  startState({.setSyncPeriod = milliseconds(250)});
  Spawned service = startService();

  std::vector<std::string> failures;
  std::optional<Spawned> cli;
  int cliRuns = 0;
  std::int64_t command = 0;
  int serviceRuns = 0;
  // The minute, measured by the clock; each step is one poll of the three.
  const auto begin = std::chrono::steady_clock::now();
  const bool ran = waitFor(
      [&] {
        // One `reports list` after another.
        if (cli) {
          int status = 0;
          if (::waitpid(cli->pid, &status, WNOHANG) == cli->pid) {
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (code != 0) failures.push_back("reports list exited " + std::to_string(code) + ": " + cli->output());
            cli.reset();
          }
        }
        const bool minuteOver = std::chrono::steady_clock::now() - begin >= seconds(60);
        if (!cli && !minuteOver) {
          cli = spawnCli({"reports", "list", "--json"}, scratch() / "procs", "cli-" + std::to_string(cliRuns++));
        }
        // One queued backup after another in the runner.
        const std::string status = command == 0 ? "done" : commandStatus(command);
        if (status == "done" || status == "failed") {
          if (status == "failed") failures.push_back("the runner's backup failed");
          if (command != 0) ++serviceRuns;
          if (!minuteOver) {
            queueRun("tok");
            command = db().db().query("SELECT MAX(id) AS id FROM service_commands").front().value("id", std::int64_t{0});
          } else {
            command = -1;
          }
        }
        return minuteOver && !cli && command == -1;
      },
      seconds(120));
  ASSERT_TRUE(ran) << service.output();
  EXPECT_TRUE(failures.empty()) << failures.front();

  std::cout << "shared session for a minute: " << refreshes() << " refreshes, " << cliRuns << " reports list runs, "
            << serviceRuns << " runner backups, " << answered("GET", "/functions/v1/backup-sets-sync", 200)
            << " window synchronisations\n";
  // Nobody was signed out.
  EXPECT_TRUE(onLoop([&] { return state_->isLoggedIn() && !state_->authExpired(); }));
  EXPECT_FALSE(db().getSetting("access_token").value_or("").empty());
  EXPECT_FALSE(db().getSetting("refresh_token").value_or("").empty());
  EXPECT_TRUE(db().getSetting("device_id").has_value());
  // The stand-in never saw a spent refresh token.
  EXPECT_EQ(server_->spentRefreshTokens().size(), 0u) << server_->spentRefreshTokens().dump();
  // The tokens expired often, and each process kind kept working on the newest.
  EXPECT_GE(refreshes(), 10u);
  EXPECT_GE(cliRuns, 10);
  EXPECT_GE(serviceRuns, 10);
  EXPECT_GE(answered("GET", "/functions/v1/backup-sets-sync", 200), 30u);
  EXPECT_GE(answered("GET", "/functions/v1/reports", 200), 10u);
  EXPECT_GE(answered("POST", "/functions/v1/send-backup-report", 200), 10u);
  EXPECT_EQ(service.output().find("token refresh failed"), std::string::npos) << service.output();
  stopService(service);
  EXPECT_EQ(waitExit(service), 0) << service.output();
}

}  // namespace
}  // namespace corvane::clitest
