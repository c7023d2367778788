// The stand-in's captcha: its page per mode, and the token rules that
// password sign-in and sign-up apply while the switch is on.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "account_backend/account_backend_server.h"

namespace corvane::standin {
namespace {

using nlohmann::json;

// Runs the captcha rules against a real server on the loopback address, over HTTP as a client
// would meet them. Each test gets its own server, database directory and one account, which signIn
// uses. issue fetches a token, signIn and signUp spend it, and setCaptcha flips the switch
// directly on the server object. captchaPresentations then shows what the server recorded for
// every attempt, refused or not.
class CaptchaStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("standin-captcha-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    AccountBackendOptions options;
    options.dbPath = (dir_ / "state.db").string();
    options.apiKey = "k";
    server_ = std::make_unique<AccountBackendServer>(options);
    // Whatever start(0) returns becomes the client's port, so the server has to be started before
    // the client is built.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->start(0));
    server_->createUser("a@example.com", "secret1");
  }
  void TearDown() override {
    server_->stop();
    std::filesystem::remove_all(dir_);
  }
  std::string issue() {
    auto r = client_->Post("/captcha/v1/issue", "{}", "application/json");
    EXPECT_TRUE(r && r->status == 200);
    return json::parse(r->body)["token"].get<std::string>();
  }
  httplib::Result signIn(const std::string& token) {
    json body{{"email", "a@example.com"}, {"password", "secret1"}};
    // An empty token leaves the whole gotrue_meta_security object out, which is how the tests
    // produce the "missing" verdict.
    if (!token.empty()) body["gotrue_meta_security"] = {{"captcha_token", token}};
    return client_->Post("/auth/v1/token?grant_type=password", {{"apikey", "k"}}, body.dump(), "application/json");
  }
  httplib::Result signUp(const std::string& email, const std::string& token) {
    json body{{"email", email}, {"password", "secret12345678"}};
    if (!token.empty()) body["gotrue_meta_security"] = {{"captcha_token", token}};
    return client_->Post("/auth/v1/signup", {{"apikey", "k"}}, body.dump(), "application/json");
  }

  std::filesystem::path dir_;
  std::unique_ptr<AccountBackendServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(CaptchaStandin, WhileOnATokenIsGoodOnceAndMissingOrUnknownOnesAreRefused) {
  server_->setCaptcha(true);
  const std::string token = issue();
  auto first = signIn(token);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // The first sign-in has spent the token, so these three attempts meet three different refusals:
  // spent, missing and unknown.
  for (const std::string& t : {token, std::string(), std::string("cvc_made_up")}) {
    auto refused = signIn(t);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << t;
    EXPECT_FALSE(json::parse(refused->body).value("msg", "").empty()) << t;
  }
  // Sign-in and sign-up draw on one token store, so a token spent by signing in is refused here
  // too.
  auto signUpRefused = signUp("b@example.com", token);
  ASSERT_TRUE(signUpRefused);
  EXPECT_EQ(signUpRefused->status, 400);
  auto signUpAccepted = signUp("b@example.com", issue());
  ASSERT_TRUE(signUpAccepted);
  EXPECT_EQ(signUpAccepted->status, 200);

  const json seen = server_->captchaPresentations();
  std::vector<std::string> verdicts;
  for (const auto& p : seen) verdicts.push_back(p["verdict"]);
  EXPECT_EQ(verdicts, (std::vector<std::string>{"accepted", "spent", "missing", "unknown", "spent", "accepted"}));
  EXPECT_EQ(seen.dump().find(token), std::string::npos) << "tokens are recorded only as hash prefixes";
}

TEST_F(CaptchaStandin, AnExpiredTokenIsRefusedAndTheSwitchOffLetsEverythingThrough) {
  // With a lifetime of 0 the token's expiry equals its issue time, and the check refuses once
  // expiry <= now, so the test needs no sleep.
  server_->setCaptcha(true, "manual", 0);
  auto expired = signIn(issue());
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 400);
  server_->setCaptcha(false);
  auto plain = signIn("");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  // The verdict is recorded before the switch is looked at, so a sign-in that was let through
  // still appears as "missing".
  EXPECT_EQ(server_->captchaPresentations().back()["verdict"], "missing");
}

TEST_F(CaptchaStandin, PageCarriesItsModeAndTheAdminSwitchSetsIt) {
  auto set = client_->Post("/__admin/captcha", {{"apikey", "k"}}, R"({"required":true,"mode":"auto"})",
                           "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  auto page = client_->Get("/en/embed/captcha");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("var mode = \"auto\""), std::string::npos);
  EXPECT_NE(page->body.find("window.chrome.webview.postMessage"), std::string::npos);
  EXPECT_EQ(signIn("")->status, 400);

  // Only the known modes reach the page's script.
  server_->setCaptcha(false, "\";alert(1);\"");
  // handleCaptcha pastes the mode into the script without escaping it, so the stored mode must
  // already be one of the known words; this text, which has quotes in it, is expected to come out
  // as manual.
  EXPECT_NE(client_->Get("/en/embed/captcha")->body.find("var mode = \"manual\""), std::string::npos);
}

}  // namespace
}  // namespace corvane::standin
