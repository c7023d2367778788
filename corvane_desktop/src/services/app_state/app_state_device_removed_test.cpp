// A device removed at the account, as the account-backend stand-in answers
// it: every call with the device's key gets 403 "Invalid device key". The
// window registers this installation again, once, keeping every device key
// and its sets (re-owned and pushed under the new id); when the account
// refuses the new registration, or removes the device again, it signs out
// and says why on the sign-in page, instead of staying signed in with every
// call refused.
#include <gtest/gtest.h>

#include "services/app_state/app_state_standin_test_fixture.h"

namespace corvane::testing {
namespace {

class DeviceRemovedTest : public AppStateStandinTest {
 protected:
  void removeAtTheAccount(const std::string& deviceId) {
    server_->query("UPDATE devices SET status = 'revoked' WHERE id = ?", Json::array({deviceId}));
  }
  std::size_t requestsTo(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r["path"] == "/functions/v1" + path ? 1 : 0;
    return n;
  }
  AppState::HeartbeatAttempt heartbeat() {
    AppState::HeartbeatAttempt attempt;
    state_->sendHeartbeatNow([&](const AppState::HeartbeatAttempt& a) { attempt = a; });
    loop_.runUntilIdle();
    return attempt;
  }
  // The owner the account holds for the set.
  std::string accountOwner(const std::string& setId) {
    const Json rows = server_->query(
        "SELECT json_extract(row, '$.owning_device_id') AS owner FROM backup_sets WHERE id = ?", Json::array({setId}));
    return rows.empty() || !rows[0]["owner"].is_string() ? "" : rows[0]["owner"].get<std::string>();
  }
};

TEST_F(DeviceRemovedTest, TheWindowRegistersAgainOnceKeepingItsKeysAndSetsThenSignsOutWhenRemovedAgain) {
  db_.saveBackupSet(manualSet("own", "Docs", {.owningDeviceId = deviceId_}));
  const std::string firstKey = db_.getSetting("device_key").value();
  AppState& s = state();
  ASSERT_EQ(s.settings().deviceId, deviceId_);
  removeAtTheAccount(deviceId_);
  server_->clearRequests();

  // The first call refused (the heartbeat) registers this installation anew.
  heartbeat();
  loop_.runUntilIdle();
  ASSERT_TRUE(s.isLoggedIn());
  const std::string second = s.settings().deviceId.value_or("");
  EXPECT_NE(second, deviceId_);
  EXPECT_EQ(requestsTo("/register-device"), 1u);
  EXPECT_NE(s.settings().deviceKey, firstKey);
  // Both keys kept: what was stored under the first stays readable.
  EXPECT_EQ(db_.keptDeviceIds(), (std::set<std::string>{deviceId_, second}));
  // The set made here is the new device's, here and at the account.
  EXPECT_EQ(db_.getBackupSet("own")->owningDeviceId(), second);
  EXPECT_EQ(accountOwner("own"), second);
  EXPECT_EQ(heartbeat().outcome, AppState::HeartbeatAttempt::Outcome::answered);
  EXPECT_FALSE(s.authExpired());

  // Removed again: no second registration behind the user's back.
  removeAtTheAccount(second);
  heartbeat();
  loop_.runUntilIdle();
  EXPECT_FALSE(s.isLoggedIn());
  EXPECT_TRUE(s.authExpired());
  EXPECT_EQ(s.signedOutBecause().value_or(""),
            "This device was removed from your Corvane account again after it was registered anew. Sign in to "
            "register it again.");
  EXPECT_EQ(requestsTo("/register-device"), 1u);
}

TEST_F(DeviceRemovedTest, ARegistrationTheAccountRefusesSignsOutSayingWhyAndIsNotTriedAgain) {
  AppState& s = state();
  removeAtTheAccount(deviceId_);
  replyOnce("POST", "/register-device", R"({"error":"Device limit reached for this plan"})", 403);
  server_->clearRequests();

  heartbeat();
  loop_.runUntilIdle();
  EXPECT_FALSE(s.isLoggedIn());
  EXPECT_TRUE(s.authExpired());
  EXPECT_EQ(s.signedOutBecause().value_or(""),
            "This device was removed from your Corvane account, and the account refused to register it again "
            "(Device limit reached for this plan). Sign in to register it again.");
  EXPECT_EQ(requestsTo("/register-device"), 1u);
  // Signed out: nothing goes on asking the account.
  const std::size_t before = server_->requests().size();
  clock_.advance(std::chrono::hours(2));
  loop_.runUntilIdle();
  EXPECT_EQ(server_->requests().size(), before);
  // Dismissed on the sign-in page, the reason goes with the banner.
  s.clearAuthExpired();
  EXPECT_FALSE(s.signedOutBecause());
}

// A refusal of a call that the account answers for a device it does know,
// or a gateway's 403 without the service's own words, is not taken for a
// removed device.
TEST_F(DeviceRemovedTest, OnlyTheAccountsOwnAnswerThatTheDeviceIsUnknownCounts) {
  struct Case {
    int status;
    std::string error;
    bool serviceDocument;
    bool notRegistered;
  };
  const std::vector<Case> cases = {
      {403, "Invalid device key", true, true},
      {403, "Device not registered", true, true},
      {403, "This device has been removed", true, true},
      {403, "Device key does not match device_id", true, false},
      {403, "Invalid device key", false, false},
      {401, "Invalid device key", true, false},
      {403, "Forbidden", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + " " + std::to_string(c.status));
    const ApiException e = c.serviceDocument ? ApiException(c.status, c.error, ApiException::ServiceDocument{})
                                             : ApiException(c.status, c.error);
    EXPECT_EQ(isDeviceNotRegisteredAnswer(e), c.notRegistered);
  }
}

}  // namespace
}  // namespace corvane::testing
