/*
 * Checks how fromJson fills a device from missing, empty, malformed and well-formed values, and
 * what the display and revoked methods make of the result. The cases build their JSON inline and
 * compare the fields.
 */
#include "models/registered_device.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "models/scratch_env_test_fixture.h"

namespace corvane {
namespace {

using RegisteredDeviceTest = testing::ScratchEnvTest;

TEST_F(RegisteredDeviceTest, EmptyObjectGivesDefaultsAndNow) {
  // One second of slack keeps the lower bound true even if createdAt drops its fraction of a
  // second.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  auto d = RegisteredDevice::fromJson(Json::object());
  EXPECT_EQ(d.id, "");
  EXPECT_EQ(d.name, "(unnamed)");
  EXPECT_EQ(d.platform, "unknown");
  EXPECT_EQ(d.status, "active");
  EXPECT_FALSE(d.lastSeenAt || d.lastBackupAt || d.alias);
  EXPECT_TRUE(d.createdAt.utc);
  EXPECT_GE(d.createdAt.time, before);
}

TEST_F(RegisteredDeviceTest, ReadsTimesAndDisplayForms) {
  auto d = RegisteredDevice::fromJson(Json{{"id", "d1"}, {"name", "HOST"}, {"alias", "  Office PC  "},
                                           {"agent_version", "V1.27.3"}, {"last_seen_at", ""},
                                           {"last_backup_at", "2026-01-01T10:00:00+00:00"},
                                           {"created_at", "no date"}, {"status", "Revoked"}});
  EXPECT_EQ(d.displayName(), "Office PC");
  EXPECT_EQ(d.displayAgentVersion(), "1.27.3");
  EXPECT_FALSE(d.lastSeenAt);
  ASSERT_TRUE(d.lastBackupAt);
  EXPECT_TRUE(d.lastBackupAt->utc);
  // "no date" cannot be parsed, so createdAt falls back to the current UTC time, which carries the
  // flag.
  EXPECT_TRUE(d.createdAt.utc);
  // "Revoked" does not count, because isRevoked compares the exact lowercase text.
  EXPECT_FALSE(d.isRevoked());

  struct Case {
    const char* version;
    const char* shown;
  } versions[] = {{"v1.27.3", "1.27.3"}, {"1.27.3", "1.27.3"}, {"V1.27.3", "1.27.3"}, {"", ""}};
  for (const auto& c : versions)
    EXPECT_EQ(RegisteredDevice::fromJson(Json{{"agent_version", c.version}}).displayAgentVersion(), c.shown);
  EXPECT_EQ(RegisteredDevice::fromJson(Json{{"name", "N"}, {"alias", "   "}}).displayName(), "N");
  EXPECT_TRUE(RegisteredDevice::fromJson(Json{{"status", "revoked"}}).isRevoked());
  // The number 3 under a text key raises an error rather than becoming "3".
  EXPECT_THROW(RegisteredDevice::fromJson(Json{{"name", 3}}), InvalidArgumentError);
}

}  // namespace
}  // namespace corvane
