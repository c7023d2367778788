// The device keys this machine was handed are kept when a new registration
// or a sign-out replaces or removes the current one, protected at rest, and
// never lost for want of a protector.

#include <gtest/gtest.h>

#include "services/database/local_db_test_fixture.h"

namespace corvane {
namespace {

using testing::LocalDbTest;

const std::string kFirst(64, 'a');
const std::string kSecond(64, 'b');

class DeviceKeysTest : public LocalDbTest {};

// Refuses every call, as a lost machine secret does.
class BrokenProtector : public MachineProtector {
 public:
  DpapiResult protect(ByteSpan) override { return DpapiResult::failure("no machine secret"); }
  DpapiResult unprotect(ByteSpan) override { return DpapiResult::failure("no machine secret"); }
};

TEST_F(DeviceKeysTest, EveryKeyHandedOutIsKeptProtectedThroughRegistrationsAndSignOuts) {
  LocalDb db;
  // A key an older build stored, then a sign-out: kept before it goes.
  db.saveSetting("device_id", "d1");
  db.saveSetting("device_key", kFirst);
  db.clearAuth();
  EXPECT_FALSE(db.getSetting("device_key"));
  EXPECT_EQ(db.keptDeviceKeys(), std::vector<std::string>{kFirst});

  // The next registration hands out another key: both are kept, once each.
  db.saveDeviceRegistration("d1", kSecond);
  db.saveDeviceRegistration("d1", kSecond);
  std::vector<std::string> kept = db.keptDeviceKeys();
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{kFirst, kSecond}));
  EXPECT_EQ(db.getSetting("device_key"), kSecond);

  // Never in the clear beside the other rows.
  for (const Json& row : db.db().query("SELECT key, value FROM settings WHERE key LIKE 'device_key_kept:%'")) {
    EXPECT_EQ(row["value"].get<std::string>().find(kFirst), std::string::npos);
    EXPECT_EQ(row["value"].get<std::string>().find(kSecond), std::string::npos);
    EXPECT_EQ(row["key"].get<std::string>().find("aaaa"), std::string::npos);
  }
}

// Without a protector the key cannot be kept: a sign-out leaves it stored
// rather than lose it, and a registration that would replace it fails.
TEST_F(DeviceKeysTest, AKeyThatCannotBeKeptIsNeverThrownAway) {
  LocalDb plain;
  plain.saveSetting("device_id", "d1");
  plain.saveSetting("device_key", kFirst);
  BrokenProtector broken;
  LocalDb db(broken);
  db.clearAuth();
  EXPECT_EQ(db.getSetting("device_key"), kFirst);
  EXPECT_FALSE(db.getSetting("device_id"));
  EXPECT_THROW(db.saveDeviceRegistration("d2", kSecond), StateError);
  EXPECT_EQ(db.getSetting("device_key"), kFirst);
}

}  // namespace
}  // namespace corvane
