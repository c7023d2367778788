// The account's devices in the application state against the account-backend
// stand-in: the listing (one at a time, its error, signed out), aliases and
// the detail of one device.
#include <gmock/gmock.h>

#include "services/app_state/app_state_log.h"
#include "services/app_state/app_state_standin_test_fixture.h"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;

class AppStateDevicesTest : public AppStateStandinTest {
 protected:
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const RegisteredDevice& d : state_->registeredDevices()) out.push_back(d.displayName());
    return out;
  }
  // Counts GET requests alone, so the PATCH of an alias on a longer path or a registration does
  // not add to the number.
  std::size_t deviceListings() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests())
      if (r["path"] == "/functions/v1/devices" && r["method"] == "GET") ++n;
    return n;
  }
};

TEST_F(AppStateDevicesTest, TwoListingsAtOnceAskTheBackendOnceAndAFailureKeepsTheOldList) {
  api_->registerDevice("LAPTOP", "10.0.22631", "1.27.3");
  AppState& s = state();
  server_->clearRequests();

  s.loadRegisteredDevices();
  EXPECT_TRUE(s.devicesLoading());
  bool secondDone = false;
  s.loadRegisteredDevices([&] { secondDone = true; });
  // Checked before the loop has run, which proves that the second call finished on the spot and
  // did not wait for the first.
  EXPECT_TRUE(secondDone);  // nothing to wait for: the first one lists
  loop_.runUntilIdle();
  EXPECT_FALSE(s.devicesLoading());
  // Two calls, one request: the second found the loading flag set.
  EXPECT_EQ(deviceListings(), 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{"PC-01", "LAPTOP"}));
  EXPECT_FALSE(s.devicesError());

  // Stands for one reply only. The text in its body must come through to devicesError, while the
  // two names from the first listing stay.
  replyOnce("GET", "/devices", R"({"error":"devices unavailable"})", 503);
  s.loadRegisteredDevices();
  loop_.runUntilIdle();
  ASSERT_TRUE(s.devicesError());
  EXPECT_THAT(*s.devicesError(), HasSubstr("devices unavailable"));
  EXPECT_EQ(names(), (std::vector<std::string>{"PC-01", "LAPTOP"}));
  EXPECT_FALSE(s.devicesLoading());

  // Signed out the list empties without a request, and the error goes.
  s.logout();
  server_->clearRequests();
  const int before = notifies_;
  s.loadRegisteredDevices();
  EXPECT_TRUE(s.registeredDevices().empty());
  EXPECT_FALSE(s.devicesError());
  // Exactly one notification, raised within the call itself. A listing that went to the backend
  // would give two, one when loading starts and one when it ends.
  EXPECT_EQ(notifies_, before + 1);
  // Lets background work finish first, otherwise a request still waiting to be sent would be
  // missed by the count of zero.
  loop_.runUntilIdle();
  EXPECT_EQ(deviceListings(), 0u);
}

TEST_F(AppStateDevicesTest, AnAliasReplacesTheDeviceInTheListAndAnEmptyReplyChangesNothing) {
  const std::string laptop = api_->registerDevice("LAPTOP", "10.0.22631", "1.27.3")["data"]["device_id"];
  AppState& s = state();
  s.loadRegisteredDevices();
  loop_.runUntilIdle();

  // Runs one alias change to its end and returns its error. A null result means success, which is
  // why the calls below expect false. The callback writes to locals by reference, so the loop has
  // to go idle before the helper returns.
  auto setAlias = [&](const std::optional<std::string>& alias, const std::string& id) {
    std::exception_ptr error;
    bool done = false;
    s.updateDeviceAlias(alias, id, [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    loop_.runUntilIdle();
    EXPECT_TRUE(done);
    return error;
  };

  EXPECT_FALSE(setAlias("  Office desk  ", laptop));
  EXPECT_EQ(names(), (std::vector<std::string>{"PC-01", "Office desk"}));
  // The spaces reach the backend as typed, while the display name above shows the alias without
  // them.
  EXPECT_EQ(server_->query("SELECT alias FROM devices WHERE id = ?", Json::array({laptop}))[0]["alias"], "  Office desk  ");
  // No alias clears the stored one, and the display name falls back to the registered name.
  EXPECT_FALSE(setAlias(std::nullopt, laptop));
  EXPECT_EQ(names(), (std::vector<std::string>{"PC-01", "LAPTOP"}));

  // The reply succeeds but holds no device, so updateDeviceAlias must skip both the list and the
  // notification: the counter stays at its earlier value.
  replyOnce("PATCH", "/devices/" + deviceId_, R"({"data":{}})");
  const int before = notifies_;
  EXPECT_FALSE(setAlias("Ignored", deviceId_));
  EXPECT_EQ(notifies_, before);
  EXPECT_EQ(names(), (std::vector<std::string>{"PC-01", "LAPTOP"}));

  // The detail page shows the failure.
  const std::exception_ptr unknown = setAlias("X", "99999999-9999-4999-8999-999999999999");
  ASSERT_TRUE(unknown);
  EXPECT_THAT(errorTextOf(unknown), HasSubstr("Device not found"));
}

TEST_F(AppStateDevicesTest, DeviceDetailIsTheBackendsMapAndItsFailureReachesTheCaller) {
  AppState& s = state();
  Json detail;
  std::exception_ptr error;
  // error and detail are reused by the second call below, and both are captured by reference, so
  // each call is followed by a run of the loop before they are read.
  s.fetchDeviceDetail(deviceId_, [&](std::exception_ptr e, const Json& d) {
    error = e;
    detail = d;
  });
  loop_.runUntilIdle();
  EXPECT_FALSE(error);
  EXPECT_EQ(detail["id"], deviceId_);
  EXPECT_EQ(detail["name"], "PC-01");
  EXPECT_TRUE(detail["recent_jobs"].is_array());

  s.fetchDeviceDetail("99999999-9999-4999-8999-999999999999", [&](std::exception_ptr e, const Json& d) {
    error = e;
    detail = d;
  });
  loop_.runUntilIdle();
  ASSERT_TRUE(error);
  EXPECT_THAT(errorTextOf(error), HasSubstr("Device not found"));
}

}  // namespace
}  // namespace corvane::testing
