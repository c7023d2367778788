/*
 * Gives each derived test a running backend and a client wired to it. SetUp fills the options,
 * lets configure() change them, starts the server and only then reads its address, because the
 * port is not known earlier; the auth client is built last, from the finished endpoint. TearDown
 * stops the server before deleting the folder that holds its database.
 */
#pragma once
// Test fixture: the account-backend stand-in in this process on a free
// loopback port, with one confirmed user, and a SupabaseAuth and HTTP
// transport pointed at it. Each test gets a fresh state file in a scratch folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "account_backend/account_backend_server.h"
#include "api/backend_endpoint.h"
#include "api/supabase_auth.h"
#include "net/curl_http_transport.h"

namespace corvane::testing {

class StandinTest : public ::testing::Test {
 protected:
  static constexpr const char* kEmail = "ada@example.com";
  static constexpr const char* kPassword = "correct horse battery";
  static constexpr const char* kApiKey = "public-anon-key-for-tests";

  void SetUp() override {
    std::random_device rd;
    scratch_ = std::filesystem::temp_directory_path() / ("corvane-api-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(scratch_);
    // The final 1 replaces a value that is already set, so a test does not see the folders of the
    // user or of the test before it.
    setenv("PROGRAMDATA", (scratch_ / "programdata").c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch_ / "xdg").c_str(), 1);
    standin::AccountBackendOptions options;
    options.dbPath = (scratch_ / "backend.db").string();
    options.apiKey = kApiKey;
    options.googleEmail = "grace@example.com";
    // Runs after the defaults, so an override wins. One that changes apiKey must also set
    // endpoint_.apiKey, which is filled from kApiKey below.
    configure(options);
    server_ = std::make_unique<standin::AccountBackendServer>(options);
    server_->start(0);
    userId_ = server_->createUser(kEmail, kPassword);
    endpoint_.projectUrl = server_->rootUrl();
    endpoint_.apiKey = kApiKey;
    endpoint_.portalUrl = "https://portal.example.test";
    endpoint_.timeout = std::chrono::seconds(10);
    transport_ = std::make_shared<CurlHttpTransport>();
    auth_ = std::make_unique<SupabaseAuth>(endpoint_, transport_);
  }

  void TearDown() override {
    server_->stop();
    // With an error code a failed removal is ignored instead of failing the test.
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }

  virtual void configure(standin::AccountBackendOptions&) {}

  // The recorded requests whose path ends with `suffix`.
  nlohmann::json requestsTo(const std::string& suffix) const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : server_->requests()) {
      const std::string& p = r["path"].get_ref<const std::string&>();
      // The length check comes first because the subtraction would wrap round for a path shorter
      // than the suffix. For "/auth/v1/token" and "/token" the last six characters are compared.
      if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) out.push_back(r);
    }
    return out;
  }

  std::filesystem::path scratch_;
  std::unique_ptr<standin::AccountBackendServer> server_;
  std::string userId_;
  BackendEndpoint endpoint_;
  std::shared_ptr<HttpTransport> transport_;
  std::unique_ptr<SupabaseAuth> auth_;
};

}  // namespace corvane::testing
