#pragma once
// Test fixture of the application state against the account-backend
// stand-in: the stand-in on a loopback port with one signed-in user and one
// registered device, the state on the manual loop (its requests are real
// HTTP calls made on the test's thread), and every folder the state may
// write (machine data, application support, home, temporary files, the
// simulated host) inside the scratch folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "api/api_test_fixture.h"
#include "api/backup_api_client.h"
#include "services/app_state/app_state.h"
#include "services/database/database_factory.h"
#include "services/notifications/recording_notification_sink.h"
#include "services/runtime/manual_loop.h"

namespace corvane::testing {

class AppStateStandinTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    for (const char* name : {"HOME", "TMPDIR", "CORVANE_HOST_ROOT"}) {
      const char* old = std::getenv(name);
      savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      const std::filesystem::path dir = scratch_ / (std::string("env-") + name);
      std::filesystem::create_directories(dir);
      ::setenv(name, dir.c_str(), 1);
    }
    installDesktopDatabaseFactory();
    notifications_ = std::make_shared<NotificationsService>(sink_);

    const AuthResult session = auth_->signIn(std::nullopt, kEmail, kPassword);
    api_ = client();
    api_->setAuth(session.accessToken, session.refreshToken);
    // Registered before by this machine: the account knows its installation.
    const Json reg = api_->registerDevice(DeviceRegistration{
        .name = "PC-01", .osVersion = "10.0.19045", .agentVersion = "1.27.3", .installationId = db_.installation()});
    deviceId_ = reg["data"]["device_id"].get<std::string>();
    api_->setDeviceKey(reg["data"]["device_key"].get<std::string>());

    db_.saveSetting("supabase_url", server_->functionsUrl());
    db_.saveSetting("access_token", session.accessToken);
    db_.saveSetting("refresh_token", session.refreshToken);
    db_.saveSetting("account_user_id", userId_);
    db_.saveSetting("device_id", deviceId_);
    db_.saveSetting("device_key", reg["data"]["device_key"].get<std::string>());
  }

  void TearDown() override {
    if (state_) {
      state_->dispose();
      loop_.runUntilIdle();
      state_.reset();
    }
    installDatabaseFactory(nullptr);
    StandinTest::TearDown();
    for (const auto& [name, value] : savedEnv_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  // A client of the stand-in over the fixture's transport (not signed in).
  std::unique_ptr<BackupApiClient> client(BackupApiClientOptions options = {}) {
    options.transport = transport_;
    return BackupApiClient::forEndpoint(endpoint_, std::move(options));
  }

  // The state, initialised, with its start-up work done.
  AppState& state() {
    AppStateDeps deps{.loop = loop_, .clock = clock_, .executor = executor_, .db = db_, .runners = runners_,
                      .notifications = *notifications_};
    deps.apiClientFactory = [this](const AppSettings&, LocalDb&, BackupApiClientOptions callbacks) {
      return client(std::move(callbacks));
    };
    deps.work = work_;
    deps.buildBackend = buildBackend_;
    deps.host.deviceName = "PC-01";
    state_ = std::make_unique<AppState>(std::move(deps));
    state_->addListener([this] { ++notifies_; });
    state_->initialize();
    loop_.runUntilIdle();
    notifies_ = 0;
    return *state_;
  }

  // The next request to `path` under the server functions gets this reply.
  void replyOnce(const std::string& method, const std::string& path, const std::string& body, int status = 200) {
    standin::AccountBackendFault f;
    f.method = method;
    f.pathPrefix = "/functions/v1" + path;
    f.status = status;
    f.body = body;
    server_->addFault(f);
  }

  // A set that never runs on a schedule, kept to the test's own actions.
  BackupSet manualSet(const std::string& id, const std::string& name, BackupSetFields extra = {}) {
    extra.id = id;
    extra.name = name;
    extra.scheduleType = "manual";
    if (extra.includePaths.empty()) extra.includePaths = {(scratch_ / "source").string()};
    if (extra.destinations.empty()) {
      const std::filesystem::path dest = scratch_ / ("dest-" + id);
      std::filesystem::create_directories(dest);
      extra.destinations = {DestinationConfig(BackupDestination::localPc, dest.string())};
    }
    return BackupSet(extra);
  }

  runtime::ManualClock clock_;
  runtime::ManualLoop loop_{clock_};
  runtime::ManualExecutor executor_{loop_};
  LocalDb db_;
  RunnerFactory runners_;
  std::shared_ptr<RecordingNotificationSink> sink_ = std::make_shared<RecordingNotificationSink>();
  std::shared_ptr<NotificationsService> notifications_;
  AppStateWork work_;
  BackendBuilderFn buildBackend_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<BackupApiClient> api_;
  std::string deviceId_;
  int notifies_ = 0;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

}  // namespace corvane::testing
