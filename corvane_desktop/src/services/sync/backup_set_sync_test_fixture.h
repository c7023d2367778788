#pragma once
// Test fixture of the synchronisation suites: the account-backend stand-in in
// this process, a signed-in client with a registered device, and a local
// database in the scratch folder (a fresh desktop database factory).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/api_test_fixture.h"
#include "api/backup_api_client.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"

namespace corvane::testing {

class SyncTest : public StandinTest {
 protected:
  static constexpr const char* kOtherDevice = "0f0e0d0c-0b0a-4908-8706-050403020100";

  void SetUp() override {
    StandinTest::SetUp();
    installDesktopDatabaseFactory();
    db_ = std::make_unique<LocalDb>();
    db_->db();  // opened now, so a test may point PROGRAMDATA at a second device's folder
    AuthResult s = auth_->signIn(std::nullopt, kEmail, kPassword);
    BackupApiClientOptions o;
    o.transport = transport_;
    api_ = BackupApiClient::forEndpoint(endpoint_, o);
    api_->setAuth(s.accessToken, s.refreshToken);
    Json reg = api_->registerDevice("PC-01", "10.0.19045", "1.27.3");
    deviceId_ = reg["data"]["device_id"];
    api_->setDeviceKey(reg["data"]["device_key"].get<std::string>());
  }

  void TearDown() override {
    db_.reset();
    installDatabaseFactory(nullptr);
    StandinTest::TearDown();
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

  std::unique_ptr<LocalDb> db_;
  std::unique_ptr<BackupApiClient> api_;
  std::string deviceId_;
};

}  // namespace corvane::testing
