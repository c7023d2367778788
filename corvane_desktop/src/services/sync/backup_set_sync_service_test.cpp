// Synchronisation of backup sets against the account-backend stand-in: the
// table of a pulled row against the local state, the round trip of two
// devices with destination secrets, and the failures of pull and push.

#include "services/sync/backup_set_sync_service.h"

#include <gtest/gtest.h>

#include "services/database/destination_secrets.h"
#include "services/sync/backup_set_sync_test_fixture.h"

namespace corvane {
namespace {

using testing::SyncTest;

constexpr const char* kSyncedBefore = "2026-01-01T00:00:00.000Z";
constexpr const char* kRowUpdated = "2026-12-14T20:00:00.000Z";

enum class Local { none, own, mirror };

BackupSet localSet(const std::string& id, Local kind, bool dirty, const std::optional<std::string>& owner) {
  return BackupSet({.id = id,
                    .name = "Local name",
                    .lastRun = IsoTime::parse("2026-12-13T02:00:00.000Z"),
                    .lastRunStatus = "completed",
                    .fileCount = 42,
                    .totalSizeBytes = 4096,
                    .destinations = {DestinationConfig(BackupDestination::localPc, "/backups/local")},
                    .lastRunLogPath = "/logs/run-1.log",
                    .owningDeviceId = owner,
                    .isRemoteMirror = kind == Local::mirror,
                    .lastSyncedAt = IsoTime::parse(kSyncedBefore),
                    .remoteDirty = dirty,
                    .bandwidthLimitKbps = 512});
}

Json pulledRow(const Json& owner, const Json& updatedAt = kRowUpdated, const Json& deletedAt = nullptr) {
  return Json{{"id", "s1"},
              {"name", "Remote name"},
              {"backup_type", "file"},
              {"include_paths", Json::array({"/data"})},
              {"exclude_patterns", Json::array()},
              {"destinations", Json::array({{{"destination_id", "local_pc"}, {"local_path", "/backups/remote"}}})},
              {"schedule_type", "daily"},
              {"schedule_time", "02:00"},
              {"enabled", true},
              {"owning_device_id", owner},
              // A row must not set what stays local, even when it carries it.
              {"last_run_log_path", "/elsewhere.log"},
              {"bandwidth_limit_kbps", 1},
              {"updated_at", updatedAt},
              {"deleted_at", deletedAt}};
}

struct PullCase {
  const char* name;
  Local local;
  bool dirty;
  Json row;  // the "owning_device_id" text "self" stands for this device's id
  bool withDeviceId;
  int pulled, pushed, tombstones, conflicts;
  std::optional<std::string> nameAfter;  // nothing: no local set afterwards
  bool mirrorAfter;
  bool dirtyAfter;
  std::optional<std::string> syncedAfter;  // nothing: not checked (set pushed, backend time)
};

class PullTableTest : public SyncTest {};

TEST_F(PullTableTest, PulledRowAgainstLocalState) {
  const char* other = kOtherDevice;
  const std::vector<PullCase> cases = {
      {"new own row", Local::none, false, pulledRow("self"), true, 1, 0, 0, 0, "Remote name", false, false, kRowUpdated},
      {"new row of another device", Local::none, false, pulledRow(other), true, 1, 0, 0, 0, "Remote name", true, false,
       kRowUpdated},
      {"own clean set replaced", Local::own, false, pulledRow("self"), true, 1, 0, 0, 0, "Remote name", false, false,
       kRowUpdated},
      {"own dirty set wins and is pushed", Local::own, true, pulledRow("self"), true, 0, 1, 0, 1, "Local name", false,
       false, std::nullopt},
      {"dirty set claimed by another device becomes a mirror", Local::own, true, pulledRow(other), true, 1, 0, 0, 0,
       "Remote name", true, false, kRowUpdated},
      {"mirror replaced", Local::mirror, false, pulledRow(other), true, 1, 0, 0, 0, "Remote name", true, false,
       kRowUpdated},
      {"mirror deleted by its owner", Local::mirror, false, pulledRow(other, kRowUpdated, kRowUpdated), true, 0, 0, 1,
       0, std::nullopt, false, false, std::nullopt},
      {"deleted row of an own set passed over", Local::own, false, pulledRow("self", kRowUpdated, kRowUpdated), true,
       0, 0, 0, 0, "Local name", false, false, kSyncedBefore},
      {"deleted row not held locally", Local::none, false, pulledRow(other, kRowUpdated, kRowUpdated), true, 0, 0, 0,
       0, std::nullopt, false, false, std::nullopt},
      {"row without owner is own", Local::own, false, pulledRow(nullptr), true, 1, 0, 0, 0, "Remote name", false,
       false, kRowUpdated},
      {"without device id an owned row is a mirror", Local::own, false, pulledRow("self"), false, 1, 0, 0, 0,
       "Remote name", true, false, kRowUpdated},
      {"unreadable updated_at keeps the last synchronisation time", Local::own, false,
       pulledRow("self", "yesterday-ish"), true, 1, 0, 0, 0, "Remote name", false, false, kSyncedBefore},
      {"row without text id skipped", Local::own, false, Json{{"id", 7}, {"name", "x"}}, true, 0, 0, 0, 0,
       "Local name", false, false, kSyncedBefore},
      {"malformed row skipped", Local::own, false, Json{{"id", "s1"}, {"name", Json::array()}}, true, 0, 0, 0, 0,
       "Local name", false, false, kSyncedBefore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& set : db_->getBackupSets()) db_->deleteBackupSet(set.id());
    if (c.local != Local::none)
      db_->saveBackupSet(localSet("s1", c.local, c.dirty, c.local == Local::mirror ? kOtherDevice : deviceId_));
    Json row = c.row;
    if (row.contains("owning_device_id") && row["owning_device_id"] == "self") row["owning_device_id"] = deviceId_;
    replyOnce("GET", "/backup-sets-sync",
              Json{{"data", {{"sets", Json::array({row})}, {"server_time", kRowUpdated}}}}.dump());

    BackupSetSyncService sync(*api_, *db_);
    auto r = sync.sync(userId_, c.withDeviceId ? std::optional<std::string>(deviceId_) : std::nullopt);
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.pulled, c.pulled);
    EXPECT_EQ(r.pushed, c.pushed);
    EXPECT_EQ(r.tombstones, c.tombstones);
    EXPECT_EQ(r.conflicts, c.conflicts);

    auto after = db_->getBackupSet("s1");
    ASSERT_EQ(after.has_value(), c.nameAfter.has_value());
    if (!after) continue;
    EXPECT_EQ(after->name(), *c.nameAfter);
    EXPECT_EQ(after->isRemoteMirror(), c.mirrorAfter);
    EXPECT_EQ(after->remoteDirty(), c.dirtyAfter);
    if (c.syncedAfter) {
      ASSERT_TRUE(after->lastSyncedAt());
      EXPECT_EQ(after->lastSyncedAt()->toIsoString(), *c.syncedAfter);
    }
    if (c.local != Local::none) {
      // What stays on this machine survives every kind of write.
      EXPECT_EQ(after->lastRunStatus(), "completed");
      ASSERT_TRUE(after->lastRun());
      EXPECT_EQ(after->lastRun()->toIsoString(), "2026-12-13T02:00:00.000Z");
      EXPECT_EQ(after->fileCount(), 42);
      EXPECT_EQ(after->totalSizeBytes(), 4096);
      EXPECT_EQ(after->lastRunLogPath(), "/logs/run-1.log");
      EXPECT_EQ(after->bandwidthLimitKbps(), 512);
    } else {
      EXPECT_FALSE(after->lastRunLogPath());
      EXPECT_FALSE(after->bandwidthLimitKbps());
    }
  }
}

}  // namespace
}  // namespace corvane
