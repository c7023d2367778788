#pragma once
// Test support (header only): the command-line tests of commands that talk
// to the account backend. The stand-in runs in the test process on a free
// loopback port with one confirmed user; the fixture signs that user in and
// stores the backend address, the public key and the session in the scratch
// database, as the window would, so the executable starts signed in.

#include <memory>

#include "account_backend/account_backend_server.h"
#include "api/backend_endpoint.h"
#include "api/backup_api_client.h"
#include "api/supabase_auth.h"
#include "net/curl_http_transport.h"
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {

class BackendCliTest : public CliTest {
 protected:
  static constexpr const char* kEmail = "ada@example.com";
  static constexpr const char* kPassword = "correct horse battery";
  static constexpr const char* kApiKey = "public-anon-key-for-tests";

  void SetUp() override {
    CliTest::SetUp();
    standin::AccountBackendOptions options;
    options.dbPath = (scratch() / "backend.db").string();
    options.apiKey = kApiKey;
    server_ = std::make_unique<standin::AccountBackendServer>(options);
    server_->start(0);
    userId_ = server_->createUser(kEmail, kPassword);
    BackendEndpoint endpoint;
    endpoint.projectUrl = server_->rootUrl();
    endpoint.apiKey = kApiKey;
    endpoint.timeout = std::chrono::seconds(10);
    SupabaseAuth auth(endpoint, std::make_shared<CurlHttpTransport>());
    session_ = auth.signIn(std::nullopt, kEmail, kPassword);
    db().saveSetting("supabase_url", server_->functionsUrl());
    db().saveSetting("supabase_anon_key", kApiKey);
    db().saveSetting("access_token", session_.accessToken);
    db().saveSetting("refresh_token", session_.refreshToken);
  }

  void TearDown() override {
    if (server_) server_->stop();
    CliTest::TearDown();
  }

  // A client of the account's functions signed in as the fixture's user.
  std::unique_ptr<BackupApiClient> client() {
    BackupApiClientOptions o;
    o.baseUrl = server_->functionsUrl();
    auto api = std::make_unique<BackupApiClient>(o);
    api->setAuth(session_.accessToken, session_.refreshToken);
    return api;
  }

  // Another machine beside the test's own: a machine folder and a user
  // folder of its own in the scratch folder, its database opened there,
  // and the environment the executable runs as that machine under.
  struct OtherMachine {
    std::map<std::string, std::string> env;
    std::unique_ptr<LocalDb> db;
  };
  OtherMachine otherMachine(const std::string& name) {
    const fs::path root = folder(name);
    OtherMachine machine;
    machine.env = {{"PROGRAMDATA", (root / "programdata").string()}, {"XDG_DATA_HOME", (root / "xdg").string()}};
    for (const auto& [key, path] : machine.env) fs::create_directories(path);
    const std::string programdata = std::getenv("PROGRAMDATA");
    ::setenv("PROGRAMDATA", machine.env["PROGRAMDATA"].c_str(), 1);
    machine.db = std::make_unique<LocalDb>();
    machine.db->db();
    ::setenv("PROGRAMDATA", programdata.c_str(), 1);
    return machine;
  }

  // `machine` signed in to the account as a device of its own named `name`
  // (its installation sent with the registration), as the window leaves
  // it; the device's id.
  std::string signInMachineAs(LocalDb& machine, const std::string& name) {
    const Json reg = client()->registerDevice(DeviceRegistration{
        .name = name, .osVersion = "1", .agentVersion = "1.27.3", .installationId = machine.installation()});
    const std::string id = reg["data"]["device_id"].get<std::string>();
    for (const auto& [key, value] : std::map<std::string, std::string>{
             {"supabase_url", server_->functionsUrl()}, {"supabase_anon_key", kApiKey},
             {"access_token", session_.accessToken}, {"refresh_token", session_.refreshToken},
             {"account_user_id", userId_}, {"device_id", id},
             {"device_key", reg["data"]["device_key"].get<std::string>()}}) {
      machine.saveSetting(key, value);
    }
    return id;
  }

  // The recorded requests whose path ends with `suffix`.
  Json requestsTo(const std::string& suffix) const {
    Json out = Json::array();
    for (const auto& r : server_->requests()) {
      const std::string& p = r["path"].get_ref<const std::string&>();
      if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(Json::parse(r.dump()));
      }
    }
    return out;
  }

  // A report as the account would hold it after a run, posted as the user.
  std::string postReport(const Json& body) {
    Json reply = client()->sendBackupReport(body);
    return reply["data"]["report_id"].get<std::string>();
  }

  std::unique_ptr<standin::AccountBackendServer> server_;
  std::string userId_;
  AuthResult session_;
};

// Two machines of one account, each signed in as a device of its own: the
// test's own (A, "PC-A") and machine B ("PC-B", run with `bEnv_`), with one
// folder destination they may share.
class TwoMachinesCliTest : public BackendCliTest {
 protected:
  void SetUp() override {
    BackendCliTest::SetUp();
    dest_ = folder("dest");
    OtherMachine b = otherMachine("machine-b");
    bEnv_ = std::move(b.env);
    dbB_ = std::move(b.db);
    deviceA_ = signInMachineAs(db(), "PC-A");
    deviceB_ = signInMachineAs(*dbB_, "PC-B");
  }
  void TearDown() override {
    dbB_.reset();
    BackendCliTest::TearDown();
  }

  fs::path dest_;
  std::map<std::string, std::string> bEnv_;
  std::unique_ptr<LocalDb> dbB_;
  std::string deviceA_, deviceB_;
};

}  // namespace corvane::clitest
