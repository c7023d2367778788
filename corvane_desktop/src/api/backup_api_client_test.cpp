#include "api/backup_api_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/api_test_fixture.h"

namespace corvane {
namespace {

using testing::StandinTest;
using nlohmann::json;

// Holds one signed-in session and one registered device per test. Tests that need a lost or
// renewed sign-in change the server's state, not these fields, so session_ keeps the original
// tokens and serves as the "before" value in comparisons.
class BackupApiClientTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    session_ = auth_->signIn(std::nullopt, kEmail, kPassword);
    Json reg = auth_->registerDevice(session_.accessToken, "1.0.0", "PC-01", "10.0");
    deviceId_ = reg["data"]["device_id"];
    deviceKey_ = reg["data"]["device_key"];
  }

  // Builds a client with the fixture's tokens and device key. The counting callbacks go in only
  // where the test left a callback empty, so a test that supplies its own onTokensRefreshed no
  // longer moves refreshedCalls_. Two clients made here hold the same refresh token, which is how
  // tests imitate two processes sharing one sign-in.
  std::unique_ptr<BackupApiClient> client(BackupApiClientOptions options = {}) {
    options.transport = transport_;
    if (!options.onTokensRefreshed) {
      options.onTokensRefreshed = [this](const std::string&, const std::string&) { ++refreshedCalls_; };
    }
    if (!options.onUnauthorized) options.onUnauthorized = [this] { ++unauthorizedCalls_; };
    auto c = BackupApiClient::forEndpoint(endpoint_, std::move(options));
    c->setAuth(session_.accessToken, session_.refreshToken);
    c->setDeviceKey(deviceKey_);
    return c;
  }

  // Counts refreshes by the query as well as the path, so that a token request with another grant
  // type, such as the password sign-in of SetUp, is left out. Each comparison adds 0 or 1.
  std::size_t refreshRequests() {
    std::size_t n = 0;
    for (const auto& r : requestsTo("/auth/v1/token")) n += r["query"] == "grant_type=refresh_token";
    return n;
  }

  // Gives the status of the ApiException a call raised, or 0 when it returned normally. Other
  // exception types pass through and fail the test.
  int apiStatus(const std::function<void()>& call) {
    try {
      call();
    } catch (const ApiException& e) {
      return e.statusCode();
    }
    return 0;
  }

  AuthResult session_;
  std::string deviceId_;
  std::string deviceKey_;
  // Atomic because the callbacks run on whichever thread made the call, and one test calls from
  // eight threads.
  std::atomic<int> refreshedCalls_{0};
  std::atomic<int> unauthorizedCalls_{0};
};

TEST_F(BackupApiClientTest, SendsBearerTokenDeviceKeyAndJsonContentType) {
  auto c = client();
  c->listDevices();
  c->deviceHeartbeat(deviceId_);
  auto get = requestsTo("/functions/v1/devices").at(0);
  EXPECT_EQ(get["auth"], "valid");
  EXPECT_EQ(get["device_key"], "valid");
  EXPECT_EQ(get["apikey"], "absent");
  EXPECT_EQ(get["content_type"], "application/json");
  auto post = requestsTo("/functions/v1/device-heartbeat").at(0);
  EXPECT_EQ(post["content_type"], "application/json; charset=utf-8");
  EXPECT_EQ(post["status"], 200);

  // Leaving out the refresh token keeps the one already held; it does not clear it.
  c->setAuth(session_.accessToken, std::nullopt);
  EXPECT_EQ(c->refreshToken(), session_.refreshToken);
}

TEST_F(BackupApiClientTest, ConcurrentUnauthorizedCallsShareOneRefreshAndResendOnce) {
  auto c = client();
  server_->expireTokens();
  // Slow the refresh down so the callers meet the 401 while it runs.
  standin::AccountBackendFault slow;
  slow.pathPrefix = "/auth/v1/token";
  slow.delayMs = 300;
  server_->addFault(slow);

  constexpr int kThreads = 8;
  // Each thread spins until all eight have counted themselves in, so the calls start close
  // together and overlap the delayed refresh.
  std::atomic<int> ready{0}, succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      try {
        c->listDevices();
        ++succeeded;
      } catch (const std::exception& e) {
        // An exception leaving a thread function would end the whole test program, so it is turned
        // into a test failure here.
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(succeeded, kThreads);
  EXPECT_EQ(refreshRequests(), 1u);
  EXPECT_EQ(refreshedCalls_, 1);
  EXPECT_EQ(unauthorizedCalls_, 0);
  // Only a lower bound holds for the expired requests: a thread that starts late may already find
  // the new token and never send the old one. The accepted requests are exact, one for each of the
  // eight calls.
  int expired = 0, valid = 0;
  for (const auto& r : requestsTo("/functions/v1/devices")) {
    expired += r["auth"] == "expired";
    valid += r["auth"] == "valid";
  }
  EXPECT_GE(expired, 1);
  EXPECT_EQ(valid, kThreads);  // each call ends with exactly one accepted request
  EXPECT_NE(c->accessToken(), session_.accessToken);
}

TEST_F(BackupApiClientTest, LostSignInIsSignalledOnceUntilSetAuth) {
  auto c = client();
  auth_->refreshToken(session_.refreshToken);  // someone else spends the refresh token
  server_->expireTokens();
  EXPECT_EQ(apiStatus([&] { c->listDevices(); }), 401);
  EXPECT_EQ(unauthorizedCalls_, 1);
  // The second call fails with 401 as well, but the counter stays at 1 because the signal has
  // already been given for this signed-in period.
  EXPECT_EQ(apiStatus([&] { c->getDeviceDetail(deviceId_); }), 401);
  EXPECT_EQ(unauthorizedCalls_, 1);
  EXPECT_EQ(refreshedCalls_, 0);

  AuthResult fresh = auth_->signIn(std::nullopt, kEmail, kPassword);
  c->setAuth(fresh.accessToken, fresh.refreshToken);
  EXPECT_NO_THROW(c->listDevices());
  // The setAuth above re-armed the signal, so losing this second session raises the counter to 2.
  auth_->refreshToken(fresh.refreshToken);
  server_->expireTokens();
  EXPECT_EQ(apiStatus([&] { c->listDevices(); }), 401);
  EXPECT_EQ(unauthorizedCalls_, 2);
}

TEST_F(BackupApiClientTest, UnauthorizedWithoutRefreshTokenSkipsTheRefresh) {
  BackupApiClientOptions o;
  o.transport = transport_;
  o.onUnauthorized = [this] { ++unauthorizedCalls_; };
  // Built without client(), which would hand over a refresh token. With none to send, the renewal
  // counts as refused before any request goes out, and the lost sign-in is still signalled.
  auto c = BackupApiClient::forEndpoint(endpoint_, o);
  c->setAuth(session_.accessToken, std::nullopt);
  server_->expireTokens();
  EXPECT_EQ(apiStatus([&] { c->listDevices(); }), 401);
  EXPECT_EQ(refreshRequests(), 0u);
  EXPECT_EQ(unauthorizedCalls_, 1);
}

TEST_F(BackupApiClientTest, RefreshAdoptsTokensAnotherProcessStoredFirst) {
  // The settings row both processes share.
  std::mutex m;
  StoredTokens stored{session_.accessToken, session_.refreshToken};
  BackupApiClientOptions writerOptions;
  writerOptions.onTokensRefreshed = [&](const std::string& a, const std::string& r) {
    std::lock_guard<std::mutex> lock(m);
    stored = {a, r};
  };
  auto otherProcess = client(writerOptions);
  BackupApiClientOptions readerOptions;
  readerOptions.readStoredTokens = [&] {
    std::lock_guard<std::mutex> lock(m);
    return stored;
  };
  // All three clients start with the same token pair. Only the first writes to the shared row,
  // only the second reads it, and the third does neither.
  auto thisProcess = client(readerOptions);
  auto withoutReader = client();

  server_->expireTokens();
  otherProcess->listDevices();
  EXPECT_EQ(refreshRequests(), 1u);
  // The 401 makes this client read the row, find a token other than the one it sent and resend
  // with that, so the number of refresh requests stays at 1.
  EXPECT_NO_THROW(thisProcess->listDevices());
  EXPECT_EQ(refreshRequests(), 1u);
  EXPECT_EQ(thisProcess->accessToken(), stored.accessToken);
  EXPECT_EQ(unauthorizedCalls_, 0);

  // The same situation without re-reading: the spent refresh token loses the sign-in.
  EXPECT_EQ(apiStatus([&] { withoutReader->listDevices(); }), 401);
  EXPECT_EQ(unauthorizedCalls_, 1);
}

// Tokens adopted from the store may have expired by the time they are used
// (another process refreshed a while ago): they earn a real refresh with the
// stored refresh token, not a sign-out.
TEST_F(BackupApiClientTest, AnAdoptedTokenThatHasExpiredTooIsRefreshed) {
  std::mutex m;
  StoredTokens stored{session_.accessToken, session_.refreshToken};
  auto store = [&](const std::string& a, const std::string& r) {
    std::lock_guard<std::mutex> lock(m);
    stored = {a, r};
  };
  auto read = [&] {
    std::lock_guard<std::mutex> lock(m);
    return stored;
  };
  BackupApiClientOptions writerOptions;
  writerOptions.onTokensRefreshed = store;
  writerOptions.readStoredTokens = read;
  auto otherProcess = client(writerOptions);
  BackupApiClientOptions readerOptions;
  readerOptions.onTokensRefreshed = store;
  readerOptions.readStoredTokens = read;
  auto thisProcess = client(readerOptions);

  server_->expireTokens();
  otherProcess->listDevices();  // refreshes and stores a new pair
  server_->expireTokens();      // which expires as well before this process uses it
  EXPECT_NO_THROW(thisProcess->listDevices());
  EXPECT_EQ(unauthorizedCalls_, 0);
  // One refresh came from each process. The second used the refresh token adopted from the store,
  // since the pair this client started with was spent by the first.
  EXPECT_EQ(refreshRequests(), 2u);
  EXPECT_TRUE(server_->spentRefreshTokens().empty());
  EXPECT_EQ(thisProcess->refreshToken(), read().refreshToken);
}

// A refresh the authentication service could not answer (down, busy, out of
// reach) says nothing about the token: the call fails, the sign-in stays.
TEST_F(BackupApiClientTest, ARefreshTheServiceCannotAnswerFailsTheCallAndKeepsTheSignIn) {
  auto c = client();
  server_->expireTokens();
  // 429 is a 4xx status, yet it must be treated like 503: the service was too busy to judge the
  // token. Each fault is used up by one refresh, so every round queues its own.
  for (int status : {503, 429}) {
    SCOPED_TRACE(status);
    server_->addFault({.method = "POST", .pathPrefix = "/auth/v1/token", .status = status, .body = "<html>busy</html>",
                       .contentType = "text/html"});
    // "Try later", not a lost sign-in.
    try {
      c->listDevices();
      ADD_FAILURE() << "the call cannot succeed without a renewal";
    } catch (const ServiceUnavailableError& e) {
      EXPECT_EQ(std::string(e.what()),
                "The account service is unavailable (the sign-in could not be renewed: the authentication service "
                "answered HTTP " + std::to_string(status) + "). Try again later.");
    }
    EXPECT_EQ(unauthorizedCalls_, 0);
  }
  EXPECT_NO_THROW(c->listDevices());  // the service is back: the same refresh token still works
  EXPECT_EQ(unauthorizedCalls_, 0);
  // Only the refresh that succeeded reports new tokens; the two failed attempts do not.
  EXPECT_EQ(refreshedCalls_, 1);
}

// What the caller learns tells a lost sign-in ("sign in again") from a
// service that cannot be asked ("try later"); a renewal reply that cannot be
// used is not stored.
TEST_F(BackupApiClientTest, ALostSignInAndAServiceThatIsDownSayDifferentThings) {
  auto c = client();
  server_->expireTokens();
  const std::string validRefresh = session_.refreshToken;
  // Renewal replies that must not be stored: both tokens must be there.
  for (const std::string body :
       {R"({"access_token":"","refresh_token":"","user":{"id":"u"}})", R"({"access_token":"a","user":{"id":"u"}})"}) {
    SCOPED_TRACE(body);
    server_->addFault({.method = "POST", .pathPrefix = "/auth/v1/token", .status = 200, .body = body});
    EXPECT_THROW(c->listDevices(), ServiceUnavailableError);
    // The old pair must survive an unusable reply, because the next attempt needs that refresh
    // token.
    EXPECT_EQ(c->accessToken(), session_.accessToken);
    EXPECT_EQ(c->refreshToken(), validRefresh);
    EXPECT_EQ(unauthorizedCalls_, 0);
  }
  // A refused refresh token: the sign-in is lost, and the text says what to do.
  server_->addFault({.method = "POST", .pathPrefix = "/auth/v1/token", .status = 400,
                     .body = R"({"error":"invalid_grant","error_description":"Invalid Refresh Token: Revoked"})"});
  try {
    c->listDevices();
    ADD_FAILURE() << "a refused renewal cannot succeed";
  } catch (const SignInExpiredError& e) {
    // The authentication service answered 400, but the caller sees 401, the status of a lost
    // sign-in.
    EXPECT_EQ(e.statusCode(), 401);
    EXPECT_STREQ(e.what(), "Your sign-in has expired. Sign in again in the Corvane window.");
  }
  EXPECT_EQ(unauthorizedCalls_, 1);

  // No answer at all: a refused connection is "cannot be reached", and unreachable.
  BackupApiClientOptions o;
  o.transport = transport_;
  o.baseUrl = "http://127.0.0.1:1/functions/v1";
  BackupApiClient nowhere(o);
  try {
    nowhere.listDevices();
    ADD_FAILURE() << "nothing listens on port 1";
  } catch (const ServiceUnavailableError& e) {
    EXPECT_TRUE(e.unreachable());
    // rfind with position 0 tests for a prefix; the text after the bracket depends on the
    // transport's error.
    EXPECT_EQ(std::string(e.what()).rfind("The account service cannot be reached (", 0), 0u) << e.what();
  }
}

TEST_F(BackupApiClientTest, FailureToStoreRefreshedTokensDoesNotSignOut) {
  BackupApiClientOptions o;
  o.onTokensRefreshed = [](const std::string&, const std::string&) { throw StateError("database is locked"); };
  auto c = client(o);
  server_->expireTokens();
  EXPECT_NO_THROW(c->listDevices());
  EXPECT_EQ(unauthorizedCalls_, 0);
  // The new token is in use although storing it threw.
  EXPECT_NE(c->accessToken(), session_.accessToken);
}

TEST_F(BackupApiClientTest, DirectCallsFailAt401WithoutRefresh) {
  auto c = client();
  server_->expireTokens();
  // These two calls raise the 401 at once: the client holds a usable refresh token but neither
  // spends it nor signals a lost sign-in.
  EXPECT_EQ(apiStatus([&] { c->deleteNotificationEmail("00000000-0000-4000-8000-000000000000"); }), 401);
  EXPECT_EQ(apiStatus([&] { c->deleteReportsForSet("set-1"); }), 401);
  EXPECT_EQ(refreshRequests(), 0u);
  EXPECT_EQ(unauthorizedCalls_, 0);
}

// One canned reply and the exception it must become; expectedText is the whole of what(), status
// included.
struct ReplyCase {
  int status;
  const char* contentType;
  std::string body;
  int expectedStatus;
  std::string expectedText;
};

TEST_F(BackupApiClientTest, RepliesBecomeApiExceptionsWithTheServerText) {
  auto c = client();
  // A body that is not a JSON object is an error even with status 200. The "error" member may be a
  // string or an object with a "message", while a top-level "message" is ignored and gives
  // "Request failed". In the iso-8859-1 case the single byte E9 must come out as the UTF-8 pair C3
  // A9.
  const ReplyCase cases[] = {
      {503, "application/json", R"({"error":"maintenance"})", 503, "ApiException(503): maintenance"},
      {500, "application/json", R"({"message":"x"})", 500, "ApiException(500): Request failed"},
      {500, "application/json", R"({"error":{"message":"nested"}})", 500, "ApiException(500): nested"},
      {200, "text/html", "<html>oops</html>", 200, "ApiException(200): Invalid response body: <html>oops</html>"},
      {404, "text/plain", "not json", 404, "ApiException(404): Invalid response body: not json"},
      {200, "application/json", "[1,2]", 200, "ApiException(200): Invalid response body: [1,2]"},
      {400, "application/json; charset=iso-8859-1", "{\"error\":\"caf\xe9\"}", 400, "ApiException(400): caf\xc3\xa9"},
      {400, "application/json", "{\"error\":\"caf\xc3\xa9\"}", 400, "ApiException(400): caf\xc3\xa9"},
  };
  for (const auto& rc : cases) {
    standin::AccountBackendFault f;
    f.pathPrefix = "/functions/v1/device-heartbeat";
    f.status = rc.status;
    f.body = rc.body;
    f.contentType = rc.contentType;
    server_->addFault(f);
    try {
      c->deviceHeartbeat(deviceId_);
      ADD_FAILURE() << rc.body;
    } catch (const ApiException& e) {
      EXPECT_EQ(e.statusCode(), rc.expectedStatus);
      EXPECT_EQ(std::string(e.what()), rc.expectedText);
    }
  }
  // No call was retried.
  EXPECT_EQ(requestsTo("/functions/v1/device-heartbeat").size(), std::size(cases));
}

TEST_F(BackupApiClientTest, SlowReplyEndsWithATimeOut) {
  BackupApiClientOptions o;
  o.transport = transport_;
  o.timeout = std::chrono::milliseconds(300);
  standin::AccountBackendFault f;
  f.pathPrefix = "/functions/v1/devices";
  // The reply is held back for 3000 ms against a limit of 300 ms, so the time-out ends the call
  // well before an answer comes.
  f.delayMs = 3000;
  server_->addFault(f);
  o.baseUrl = server_->functionsUrl();
  BackupApiClient slow(o);
  slow.setAuth(session_.accessToken, std::nullopt);
  try {
    slow.listDevices();
    FAIL();
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::timeout);
    // The error text must not contain the access token that was sent.
    EXPECT_EQ(std::string(e.what()).find(session_.accessToken), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane
