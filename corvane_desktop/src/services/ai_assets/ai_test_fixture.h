#pragma once
// Test fixture of the AI-asset services: the account-backend stand-in with a
// signed-in user and a registered device (its key parsed as the device key),
// the Pinecone stand-in, and every folder (profile, application data,
// temporary) pointed at the test's scratch folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "ai_adapters/pinecone_adapter.h"
#include "api/api_test_fixture.h"
#include "api/backup_api_client.h"
#include "net/curl_http_transport.h"
#include "pinecone_standin/pinecone_server.h"
#include "services/ai_assets/ai_connection_service.h"

namespace corvane::testing {

class AiServicesTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    home_ = scratch_ / "home";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(scratch_ / "tmp");
    ::setenv("USERPROFILE", home_.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TMPDIR", (scratch_ / "tmp").c_str(), 1);
    ::unsetenv("APPDATA");
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("XDG_CONFIG_HOME");

    AuthResult s = auth_->signIn(std::nullopt, kEmail, kPassword);
    BackupApiClientOptions o;
    o.transport = transport_;
    api_ = BackupApiClient::forEndpoint(endpoint_, o);
    api_->setAuth(s.accessToken, s.refreshToken);
    Json reg = api_->registerDevice("PC-01", "10.0.19045", "1.27.3");
    deviceId_ = reg["data"]["device_id"];
    deviceKeyText_ = reg["data"]["device_key"];
    api_->setDeviceKey(deviceKeyText_);
    deviceKey_ = *parseDeviceKey(deviceKeyText_);

    pinecone_ = std::make_unique<standin::PineconeServer>();
    pinecone_->start(0);
  }

  void TearDown() override {
    pinecone_->stop();
    ::unsetenv("USERPROFILE");
    ::unsetenv("TMPDIR");
    if (savedHome_.empty()) ::unsetenv("HOME");
    else ::setenv("HOME", savedHome_.c_str(), 1);
    StandinTest::TearDown();
  }

  PineconeAdapterOptions adapterOptions() {
    PineconeAdapterOptions o;
    o.controlPlaneUrl = pinecone_->url();
    o.transport = transport_;
    o.sleep = [](std::chrono::milliseconds) {};
    return o;
  }

  // The private temporary folders left in the scratch temporary folder.
  std::vector<std::string> leftoverTempFolders() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(scratch_ / "tmp")) out.push_back(e.path().filename());
    return out;
  }

  std::filesystem::path home_;
  std::string savedHome_;
  std::unique_ptr<BackupApiClient> api_;
  std::string deviceId_;
  std::string deviceKeyText_;
  Bytes deviceKey_;
  std::unique_ptr<standin::PineconeServer> pinecone_;
};

}  // namespace corvane::testing
