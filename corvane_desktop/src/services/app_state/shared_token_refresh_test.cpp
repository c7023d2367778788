#include "services/app_state/shared_token_refresh.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "account_backend/account_backend_server.h"
#include "models/scratch_env_test_fixture.h"
#include "services/database/database_factory.h"

namespace corvane::testing {
namespace {

class SharedTokenRefreshTest : public ScratchEnvTest {
 protected:
  void SetUp() override {
    ScratchEnvTest::SetUp();
    // Installed before the first use of db_, which is constructed ahead of SetUp.
    installDesktopDatabaseFactory();
    db_.saveSetting("access_token", "a1");
    db_.saveSetting("refresh_token", "r1");
  }
  void TearDown() override {
    installDatabaseFactory(nullptr);
    ScratchEnvTest::TearDown();
  }
  // The backend: single-use refresh tokens, r<n> -> a<n+1>/r<n+1>.
  std::function<AuthResult(const std::string&)> backend() {
    return [this](const std::string& token) {
      // Recorded before the check, so refused tokens are listed too and an empty list proves that
      // nothing was sent.
      presented_.push_back(token);
      // With current_ at 1, r1 passes and yields a2/r2; presenting r1 again is compared with r2
      // and throws.
      if (token != "r" + std::to_string(current_)) throw std::runtime_error("Invalid Refresh Token: Already Used");
      ++current_;
      return AuthResult{"a" + std::to_string(current_), "r" + std::to_string(current_), "", ""};
    };
  }
  LocalDb db_;
  int current_ = 1;
  std::vector<std::string> presented_;
};

TEST_F(SharedTokenRefreshTest, RefreshStoresTheNewTokensBeforeReleasingTheLease) {
  auto refresh = sharedTokenRefresher(db_, "gui-1", backend());
  const AuthResult r = refresh("r1");
  EXPECT_EQ(r.refreshToken, "r2");
  EXPECT_EQ(db_.getSetting("refresh_token").value_or(""), "r2");
  EXPECT_EQ(db_.getSetting("access_token").value_or(""), "a2");
  EXPECT_FALSE(db_.getSetting(kTokenRefreshLeaseKey).has_value());
}

TEST_F(SharedTokenRefreshTest, TokensAnotherProcessStoredAreAdoptedWithoutSendingTheSpentOne) {
  auto other = sharedTokenRefresher(db_, "service-2", backend());
  // Both refreshers share current_ and presented_ through the fixture, so a second r1 would show
  // up in the list as well as throw.
  auto window = sharedTokenRefresher(db_, "gui-1", backend());
  other("r1");
  const AuthResult r = window("r1");  // the window still holds r1
  EXPECT_EQ(r.accessToken, "a2");
  EXPECT_EQ(presented_, (std::vector<std::string>{"r1"}));
}

TEST_F(SharedTokenRefreshTest, OnlyARefusalOfTheNewestStoredTokenRaises) {
  // The backend now accepts r5 alone, and the re-read after the refusal finds the same r1, so
  // there is nothing to adopt.
  current_ = 5;  // the stored r1 is spent and nobody holds a newer one
  auto refresh = sharedTokenRefresher(db_, "gui-1", backend());
  EXPECT_THROW(refresh("r1"), std::runtime_error);
}

TEST_F(SharedTokenRefreshTest, AHeldLeaseIsWaitedForAndItsResultAdopted) {
  // Held by a live process (this one, under another role's name).
  db_.saveSetting(kTokenRefreshLeaseKey, "service-" + std::to_string(::getpid()) + "|2999-01-01T00:00:00Z");
  std::thread other([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The access token goes in first, so a reader that already sees r2 also finds a2. The thread
    // leaves the lease in place, so adoption cannot hinge on its removal.
    db_.saveSetting("access_token", "a2");
    db_.saveSetting("refresh_token", "r2");
    current_ = 2;
  });
  auto refresh = sharedTokenRefresher(db_, "gui-1", backend(), {.wait = std::chrono::seconds(10)});
  const AuthResult r = refresh("r1");
  other.join();
  EXPECT_EQ(r.refreshToken, "r2");
  EXPECT_TRUE(presented_.empty());
}


// The owner's callback runs before the lease is released: a second write of
// the tokens after it could land over a newer pair another process stored
// meanwhile and leave a spent refresh token in the database.
TEST_F(SharedTokenRefreshTest, AClientsOwnerHearsNewTokensWhileItHoldsTheLease) {
  standin::AccountBackendOptions options;
  options.dbPath = (scratch() / "backend.db").string();
  options.apiKey = "public-anon-key-for-tests";
  standin::AccountBackendServer server(options);
  server.start(0);
  server.createUser("ada@example.com", "correct horse battery");
  BackendEndpoint endpoint;
  endpoint.projectUrl = server.rootUrl();
  endpoint.apiKey = options.apiKey;
  const AuthResult session = SupabaseAuth(endpoint, nullptr).signIn(std::nullopt, "ada@example.com", "correct horse battery");
  db_.saveSetting("access_token", session.accessToken);
  db_.saveSetting("refresh_token", session.refreshToken);

  std::vector<std::string> leaseSeen;
  BackupApiClientOptions callbacks;
  callbacks.onTokensRefreshed = [&](const std::string& access, const std::string& refresh) {
    // A missing lease is recorded as "none", which fails the prefix check below.
    leaseSeen.push_back(db_.getSetting(kTokenRefreshLeaseKey).value_or("none"));
    db_.saveSetting("access_token", access);
    db_.saveSetting("refresh_token", refresh);
  };
  callbacks.readStoredTokens = [this] {
    return StoredTokens{db_.getSetting("access_token"), db_.getSetting("refresh_token")};
  };
  auto client = sharedRefreshClient(endpoint, db_, "gui-1", std::move(callbacks));
  client->setAuth(session.accessToken, session.refreshToken);
  server.expireTokens();
  EXPECT_NO_THROW(client->listRemoteBackupSets(std::nullopt));
  ASSERT_EQ(leaseSeen.size(), 1u);
  // Only the owner prefix is compared, because the expiry after the bar varies.
  EXPECT_EQ(leaseSeen[0].rfind("gui-1|", 0), 0u) << leaseSeen[0];
  EXPECT_FALSE(db_.getSetting(kTokenRefreshLeaseKey).has_value());
  EXPECT_EQ(db_.getSetting("refresh_token"), client->refreshToken());
  // Without this, the equality above would also hold if the original pair had never been replaced.
  EXPECT_NE(client->refreshToken().value_or(""), session.refreshToken);
  EXPECT_TRUE(server.spentRefreshTokens().empty());
  server.stop();
}

}  // namespace
}  // namespace corvane::testing
