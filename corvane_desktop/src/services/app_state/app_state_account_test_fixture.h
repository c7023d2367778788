#pragma once
// The application state's end-to-end bed with the account-backend stand-in
// on loopback: the stored settings point the window's state and every real
// process at it, and signInAndRegister() signs in and registers this
// installation as the sign-in page does.

#include <memory>
#include <string>

#include "account_backend/account_backend_server.h"
#include "api/supabase_auth.h"
#include "net/curl_http_transport.h"
#include "testkit/app_state_e2e_test_fixture.h"

namespace corvane::clitest {

class AppStateAccountBed : public AppStateE2eBed {
 protected:
  static constexpr const char* kAccountApiKey = "public-anon-key-for-tests";
  static constexpr const char* kAccountPassword = "correct horse battery";

  void SetUp() override {
    AppStateE2eBed::SetUp();
    standin::AccountBackendOptions options;
    options.dbPath = (scratch() / "backend.db").string();
    options.apiKey = kAccountApiKey;
    server_ = std::make_unique<standin::AccountBackendServer>(options);
    server_->start(0);
    endpoint_.projectUrl = server_->rootUrl();
    endpoint_.apiKey = kAccountApiKey;
    endpoint_.timeout = std::chrono::seconds(10);
    db().saveSetting("supabase_url", server_->functionsUrl());
    db().saveSetting("supabase_anon_key", kAccountApiKey);
  }
  void TearDown() override {
    AppStateE2eBed::TearDown();
    server_->stop();
  }

  // As the sign-in page does: sign in, register this installation with what
  // the state says of it, and store the device. Answers the device id.
  std::string signInAndRegister(const std::string& email) {
    SupabaseAuth auth(endpoint_, std::make_shared<CurlHttpTransport>());
    const AuthResult session = auth.signIn(std::nullopt, email, kAccountPassword);
    const DeviceRegistration registration = onLoop([&] {
      state_->login(session.accessToken, email, session.refreshToken, session.userId);
      DeviceRegistration r = state_->deviceRegistration();
      r.installationId = db().installation();
      return r;
    });
    const Json reply = auth.registerDevice(session.accessToken, registration);
    const std::string id = reply["data"]["device_id"].get<std::string>();
    onLoop([&] { state_->registerDevice(id, reply["data"]["device_key"].get<std::string>()); });
    return id;
  }

  std::unique_ptr<standin::AccountBackendServer> server_;
  BackendEndpoint endpoint_;
};

}  // namespace corvane::clitest
