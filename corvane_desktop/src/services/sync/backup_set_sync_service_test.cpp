// Synchronisation of backup sets against the account-backend stand-in: the
// table of a pulled row against the local state, the round trip of two
// devices with destination secrets, and the failures of pull and push.

#include "services/sync/backup_set_sync_service.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>

#include "services/database/destination_secrets.h"
#include "services/sync/backup_set_sync_test_fixture.h"

namespace corvane {
namespace {

using testing::SyncTest;

constexpr const char* kSyncedBefore = "2026-01-01T00:00:00.000Z";
constexpr const char* kRowUpdated = "2026-12-14T20:00:00.000Z";

// `own`: a set this installation made; `mirror`: one it holds from the account.
enum class Local { none, own, mirror };

std::string upper(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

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
      // A row this installation never made is another device's, even under
      // this device's id (two machines the account once gave one id).
      {"new row under this device's id", Local::none, false, pulledRow("self"), true, 1, 0, 0, 0, "Remote name", true,
       false, kRowUpdated},
      {"new row of another device", Local::none, false, pulledRow(other), true, 1, 0, 0, 0, "Remote name", true, false,
       kRowUpdated},
      {"own clean set replaced", Local::own, false, pulledRow("self"), true, 1, 0, 0, 0, "Remote name", false, false,
       kRowUpdated},
      {"own dirty set wins and is pushed", Local::own, true, pulledRow("self"), true, 0, 1, 0, 1, "Local name", false,
       false, std::nullopt},
      {"dirty own set claimed by another device stays own and is pushed", Local::own, true, pulledRow(other), true, 0,
       1, 0, 1, "Local name", false, false, std::nullopt},
      {"clean own set pulled under another owner is sent again with its own", Local::own, false, pulledRow(other),
       true, 1, 1, 0, 0, "Remote name", false, false, std::nullopt},
      {"mirror replaced", Local::mirror, false, pulledRow(other), true, 1, 0, 0, 0, "Remote name", true, false,
       kRowUpdated},
      {"mirror deleted by its owner", Local::mirror, false, pulledRow(other, kRowUpdated, kRowUpdated), true, 0, 0, 1,
       0, std::nullopt, false, false, std::nullopt},
      {"deleted row of an own set passed over", Local::own, false, pulledRow("self", kRowUpdated, kRowUpdated), true,
       0, 0, 0, 0, "Local name", false, false, kSyncedBefore},
      {"deleted row not held locally", Local::none, false, pulledRow(other, kRowUpdated, kRowUpdated), true, 0, 0, 0,
       0, std::nullopt, false, false, std::nullopt},
      {"row of an own set without owner is sent again with its owner", Local::own, false, pulledRow(nullptr), true,
       1, 1, 0, 0, "Remote name", false, false, std::nullopt},
      {"new row without owner waits read-only", Local::none, false, pulledRow(nullptr), true, 1, 0, 0, 0,
       "Remote name", true, false, kRowUpdated},
      {"without device id a held own set stays own", Local::own, false, pulledRow("self"), false, 1, 0, 0, 0,
       "Remote name", false, false, kRowUpdated},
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


// Whose a pulled row is follows where the set was made, for every owner a
// row may carry and whether this device's id is known yet (a sign-in
// synchronises before the device is registered): a set made here is never
// made another device's, and no row becomes this machine's because it names
// this device's id.
TEST_F(PullTableTest, MirrorMarkFollowsWhereTheSetWasMade) {
  enum class Owner { none, self, other };
  for (const Owner owner : {Owner::none, Owner::self, Owner::other}) {
    for (const bool idKnown : {false, true}) {
      for (const Local local : {Local::none, Local::own, Local::mirror}) {
        SCOPED_TRACE(::testing::Message() << "owner " << static_cast<int>(owner) << ", id known " << idKnown
                                          << ", local " << static_cast<int>(local));
        for (const auto& set : db_->getBackupSets()) db_->deleteBackupSet(set.id());
        if (local != Local::none) {
          db_->saveBackupSet(localSet("s1", local, false, local == Local::mirror ? kOtherDevice : deviceId_));
        }
        const Json rowOwner = owner == Owner::none ? Json(nullptr) : Json(owner == Owner::self ? deviceId_ : kOtherDevice);
        replyOnce("GET", "/backup-sets-sync",
                  Json{{"data", {{"sets", Json::array({pulledRow(rowOwner)})}, {"server_time", kRowUpdated}}}}.dump());
        BackupSetSyncService sync(*api_, *db_);
        auto r = sync.sync(userId_, idKnown ? std::optional<std::string>(deviceId_) : std::nullopt);
        ASSERT_FALSE(r.error) << *r.error;
        auto after = db_->getBackupSet("s1");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->ownedByAnotherDevice(), local != Local::own);
      }
    }
  }
}

// The device id changes (a sign-in to another account, a device removed at
// the account): every set made here takes the new id as its owner and is
// pushed with it by the next synchronisation; another device's set keeps its
// owner and is not pushed.
TEST_F(PullTableTest, SetsMadeHereAreReownedWhenTheDeviceIdChanges) {
  const std::string earlier = "0c0c0c0c-1111-4222-8333-444444444444";
  db_->saveBackupSet(localSet("s1", Local::own, false, earlier));
  db_->saveBackupSet(localSet("s2", Local::mirror, false, kOtherDevice));
  replyOnce("GET", "/backup-sets-sync", Json{{"data", {{"sets", Json::array()}, {"server_time", kRowUpdated}}}}.dump());
  BackupSetSyncService sync(*api_, *db_);
  const auto r = sync.sync(userId_, upper(deviceId_));
  EXPECT_EQ(r.reowned, 1);
  EXPECT_EQ(r.pushed, 1);
  EXPECT_TRUE(r.changedLocalSets());
  EXPECT_EQ(db_->getBackupSet("s1")->owningDeviceId(), upper(deviceId_));
  EXPECT_FALSE(db_->getBackupSet("s1")->ownedByAnotherDevice());
  EXPECT_FALSE(db_->getBackupSet("s1")->remoteDirty());
  EXPECT_EQ(db_->getBackupSet("s2")->owningDeviceId(), kOtherDevice);
  EXPECT_TRUE(db_->getBackupSet("s2")->ownedByAnotherDevice());
  // Once re-owned, nothing more to do (its id in other letter case included).
  replyOnce("GET", "/backup-sets-sync", Json{{"data", {{"sets", Json::array()}, {"server_time", kRowUpdated}}}}.dump());
  EXPECT_EQ(sync.sync(userId_, deviceId_).reowned, 0);
}

// A set held here without an owner that came from the account (another
// machine's ownerless row) is never claimed for this device: claiming it
// would refuse its maker its own set. One made here without an owner is
// given this device as owner and sent with it.
TEST_F(PullTableTest, OnlySetsMadeHereAreClaimedForThisDevice) {
  db_->saveBackupSet(localSet("from-account", Local::mirror, false, std::nullopt));
  db_->saveBackupSet(localSet("made-here", Local::own, true, std::nullopt));
  replyOnce("GET", "/backup-sets-sync", Json{{"data", {{"sets", Json::array()}, {"server_time", kRowUpdated}}}}.dump());
  BackupSetSyncService sync(*api_, *db_);
  const auto r = sync.sync(userId_, deviceId_);
  EXPECT_EQ(r.reowned, 1);
  EXPECT_EQ(r.pushed, 1);
  EXPECT_FALSE(db_->getBackupSet("from-account")->owningDeviceId());
  EXPECT_FALSE(db_->getBackupSet("from-account")->remoteDirty());
  EXPECT_EQ(db_->getBackupSet("made-here")->owningDeviceId(), deviceId_);
}

BackupSet s3Set(const std::string& id, const std::string& secret, const std::optional<std::string>& owner = {}) {
  Json config = {{"endpoint", "https://s3.example.test"}, {"bucket", "b1"}, {"access_key", "AKIA1"},
                 {"secret_key", secret}};
  BackupSetFields f;
  f.id = id;
  f.name = "Set " + id;
  f.lastRun = IsoTime::parse("2026-12-13T02:00:00.000Z");
  f.lastRunStatus = "completed";
  f.fileCount = 7;
  f.destinations = {DestinationConfig(BackupDestination::s3Compatible, std::nullopt, config)};
  f.owningDeviceId = owner;
  f.remoteDirty = true;
  f.bandwidthLimitKbps = 256;
  return BackupSet(std::move(f));
}

class SyncRoundTripTest : public SyncTest {
 protected:
  std::string storedDestinations(LocalDb& db, const std::string& id) {
    auto rows = db.db().query("SELECT destinations FROM backup_sets WHERE id = ?", {id});
    return rows.empty() ? "" : rows[0]["destinations"].get<std::string>();
  }
  Json backendRow(const std::string& id) {
    Json all = api_->listRemoteBackupSets(std::nullopt);
    for (const auto& row : all["sets"])
      if (row["id"] == id) return row;
    return nullptr;
  }
  Json syncRequests() { return requestsTo("/backup-sets-sync"); }
};

TEST_F(SyncRoundTripTest, OwnSetPushedPulledBackAndMirroredOnAnotherDevice) {
  db_->saveBackupSet(s3Set("s3", "S3CR3T"));
  BackupSetSyncService syncA(*api_, *db_);
  auto first = syncA.sync(userId_, deviceId_);
  EXPECT_EQ(first.toString(), "BackupSetSyncResult(pulled=0, pushed=1, tombstones=0, conflicts=0)");
  EXPECT_EQ(syncRequests()[0]["query"], "");  // first synchronisation: everything

  // At the backend: the shared keys only, the secret in plain form, this device as owner.
  Json row = backendRow("s3");
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["owning_device_id"], deviceId_);
  EXPECT_EQ(row["destinations"][0]["cloud_config"]["secret_key"], "S3CR3T");
  for (const char* key : {"last_run", "last_run_status", "file_count", "total_size_bytes", "last_run_log_path",
                          "bandwidth_limit_kbps", "remote_dirty", "is_remote_mirror", "last_synced_at"})
    EXPECT_FALSE(row.contains(key)) << key;

  // Locally: owned, clean, synchronised at the backend's time, secret protected at rest.
  auto local = db_->getBackupSet("s3");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->owningDeviceId(), deviceId_);
  EXPECT_FALSE(local->remoteDirty());
  ASSERT_TRUE(local->lastSyncedAt());
  EXPECT_EQ(*local->lastSyncedAt(), *IsoTime::parse(row["updated_at"]));
  EXPECT_EQ(storedDestinations(*db_, "s3").find("S3CR3T"), std::string::npos);
  EXPECT_NE(storedDestinations(*db_, "s3").find(kProtectedSecretMarker), std::string::npos);

  // The next pull brings the pushed row back; the set keeps its last run and bandwidth limit.
  auto second = syncA.sync(userId_, deviceId_);
  EXPECT_EQ(second.toString(), "BackupSetSyncResult(pulled=1, pushed=0, tombstones=0, conflicts=0)");
  EXPECT_NE(syncRequests().back()["query"].get<std::string>().find("since="), std::string::npos);
  local = db_->getBackupSet("s3");
  EXPECT_EQ(local->lastRunStatus(), "completed");
  EXPECT_EQ(local->fileCount(), 7);
  EXPECT_EQ(local->bandwidthLimitKbps(), 256);
  EXPECT_EQ(local->destinations()[0].cloudConfig()->at("secret_key"), "S3CR3T");

  // Another device of the account: a read-only mirror that can reach the destination.
  ::setenv("PROGRAMDATA", (scratch_ / "device-b").c_str(), 1);
  LocalDb dbB;
  dbB.db();
  BackupSetSyncService syncB(*api_, dbB);
  EXPECT_EQ(syncB.sync(userId_, std::string(kOtherDevice)).pulled, 1);
  auto mirror = dbB.getBackupSet("s3");
  ASSERT_TRUE(mirror);
  EXPECT_TRUE(mirror->isRemoteMirror());
  EXPECT_FALSE(mirror->lastRun());
  EXPECT_EQ(mirror->destinations()[0].cloudConfig()->at("secret_key"), "S3CR3T");
  EXPECT_EQ(storedDestinations(dbB, "s3").find("S3CR3T"), std::string::npos);

  // The owner deletes the set at the backend: the mirror goes.
  api_->deleteRemoteBackupSet("s3");
  auto third = syncB.sync(userId_, std::string(kOtherDevice));
  EXPECT_EQ(third.tombstones, 1);
  EXPECT_FALSE(dbB.getBackupSet("s3"));
  ::setenv("PROGRAMDATA", (scratch_ / "programdata").c_str(), 1);  // device A's machine secret again
  EXPECT_EQ(syncA.sync(userId_, deviceId_).tombstones, 0);
  EXPECT_TRUE(db_->getBackupSet("s3"));  // an own set is never deleted by a marker
}

TEST_F(SyncRoundTripTest, SecretThisMachineCannotOpenIsNeverPushed) {
  std::string foreign = std::string(kProtectedSecretMarker) + "AAAAAAAA";
  db_->saveBackupSet(s3Set("s3", foreign));
  BackupSetSyncService sync(*api_, *db_);
  EXPECT_EQ(sync.sync(userId_, deviceId_).pushed, 1);
  Json config = backendRow("s3")["destinations"][0]["cloud_config"];
  EXPECT_FALSE(config.contains("secret_key"));
  EXPECT_EQ(config["access_key"], "AKIA1");
}

// A set made here before the device is registered: sent without an owner
// while the id is unknown, it stays marked and is sent with this device as
// owner by the first synchronisation that knows the id. Another device of
// the account holds it read-only all along, and after it names its owner.
TEST_F(SyncRoundTripTest, WithoutDeviceIdSetsWithoutOwnerArePushedWithoutOneAndAgainWithIt) {
  db_->saveBackupSet(s3Set("s3", "x"));
  BackupSetSyncService sync(*api_, *db_);
  EXPECT_EQ(sync.sync(userId_, std::nullopt).pushed, 1);
  EXPECT_TRUE(backendRow("s3")["owning_device_id"].is_null());
  EXPECT_FALSE(db_->getBackupSet("s3")->owningDeviceId());
  EXPECT_TRUE(db_->getBackupSet("s3")->remoteDirty());

  // The other machine's database and machine secret while it works.
  auto onB = [&](const std::function<void()>& work) {
    ::setenv("PROGRAMDATA", (scratch_ / "device-b").c_str(), 1);
    work();
    ::setenv("PROGRAMDATA", (scratch_ / "programdata").c_str(), 1);
  };
  std::unique_ptr<LocalDb> dbB;
  std::unique_ptr<BackupSetSyncService> syncB;
  onB([&] {
    dbB = std::make_unique<LocalDb>();
    dbB->db();
    syncB = std::make_unique<BackupSetSyncService>(*api_, *dbB);
    syncB->sync(userId_, std::string(kOtherDevice));
    ASSERT_TRUE(dbB->getBackupSet("s3"));
    EXPECT_TRUE(dbB->getBackupSet("s3")->ownedByAnotherDevice());
  });

  const auto known = sync.sync(userId_, deviceId_);
  EXPECT_EQ(known.reowned, 1);
  EXPECT_EQ(known.pushed, 1);
  EXPECT_EQ(backendRow("s3")["owning_device_id"], deviceId_);
  EXPECT_EQ(db_->getBackupSet("s3")->owningDeviceId(), deviceId_);
  EXPECT_FALSE(db_->getBackupSet("s3")->remoteDirty());

  onB([&] {
    syncB->sync(userId_, std::string(kOtherDevice));
    EXPECT_EQ(dbB->getBackupSet("s3")->owningDeviceId(), deviceId_);
    EXPECT_TRUE(dbB->getBackupSet("s3")->isRemoteMirror());
    EXPECT_EQ(syncB->sync(userId_, std::string(kOtherDevice)).pushed, 0);
  });
  // Nor is it sent again here.
  EXPECT_EQ(sync.sync(userId_, deviceId_).pushed, 0);
}

TEST_F(SyncRoundTripTest, FailuresOfPullAndPush) {
  BackupSetSyncService sync(*api_, *db_);
  auto none = sync.sync(std::nullopt, deviceId_);
  EXPECT_EQ(none.toString(), "BackupSetSyncResult(error=\"not signed in (no accountUserId)\")");
  EXPECT_EQ(sync.sync(std::string(""), deviceId_).error, "not signed in (no accountUserId)");
  EXPECT_EQ(syncRequests().size(), 0u);

  db_->saveSetting(kBackupSetsSyncCursorKey, "2026-12-01T00:00:00.000Z");
  db_->saveBackupSet(s3Set("a", "x", deviceId_));
  db_->saveBackupSet(s3Set("b", "x", deviceId_));

  // A failed pull changes nothing and pushes nothing.
  replyOnce("GET", "/backup-sets-sync", R"({"error":"down"})", 503);
  auto failed = sync.sync(userId_, deviceId_);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->rfind("pull failed: ", 0), 0u) << *failed.error;
  EXPECT_EQ(failed.pushed, 0);
  EXPECT_EQ(db_->getSetting(kBackupSetsSyncCursorKey), "2026-12-01T00:00:00.000Z");
  EXPECT_TRUE(db_->getBackupSet("a")->remoteDirty());

  // A reply without a server time keeps the cursor; one failed push leaves its set marked.
  replyOnce("GET", "/backup-sets-sync", R"({"data":{"sets":[]}})");
  replyOnce("POST", "/backup-sets-sync", R"({"error":"boom"})", 500);
  auto partly = sync.sync(userId_, deviceId_);
  EXPECT_FALSE(partly.error);
  EXPECT_EQ(partly.pushed, 1);
  EXPECT_EQ(db_->getSetting(kBackupSetsSyncCursorKey), "2026-12-01T00:00:00.000Z");
  EXPECT_TRUE(db_->getBackupSet("a")->remoteDirty());
  EXPECT_FALSE(db_->getBackupSet("b")->remoteDirty());

  // A reply time that does not parse keeps the old synchronisation time but clears the mark.
  replyOnce("POST", "/backup-sets-sync", R"({"data":{"set":{"updated_at":"soon"}}})");
  auto retried = sync.sync(userId_, deviceId_);
  EXPECT_EQ(retried.pushed, 1);
  EXPECT_FALSE(db_->getBackupSet("a")->remoteDirty());
  EXPECT_FALSE(db_->getBackupSet("a")->lastSyncedAt());
  EXPECT_NE(db_->getSetting(kBackupSetsSyncCursorKey), "2026-12-01T00:00:00.000Z");
}

// The cursor speaks only for the account it was pulled for: another account
// signed in on this machine, or a cursor stored before its account was kept
// beside it, makes the next pull a whole one (no "since"), so sets that
// account changed before the last pull are not skipped.
TEST_F(SyncRoundTripTest, TheCursorBelongsToItsAccount) {
  BackupSetSyncService sync(*api_, *db_);
  const auto lastQuery = [&] { return syncRequests().back()["query"].get<std::string>(); };
  ASSERT_FALSE(sync.sync(userId_, deviceId_).error);
  EXPECT_EQ(lastQuery(), "");
  EXPECT_EQ(db_->getSetting(kBackupSetsSyncCursorAccountKey), userId_);
  ASSERT_FALSE(sync.sync(userId_, deviceId_).error);
  EXPECT_NE(lastQuery().find("since="), std::string::npos) << "the same account goes on from its cursor";

  ASSERT_FALSE(sync.sync(std::string("another-account"), deviceId_).error);
  EXPECT_EQ(lastQuery(), "") << "another account starts from the beginning";
  EXPECT_EQ(db_->getSetting(kBackupSetsSyncCursorAccountKey), "another-account");
  ASSERT_FALSE(sync.sync(userId_, deviceId_).error);
  EXPECT_EQ(lastQuery(), "") << "and so does the first account after it";

  db_->saveSetting(kBackupSetsSyncCursorAccountKey, "");
  ASSERT_FALSE(sync.sync(userId_, deviceId_).error);
  EXPECT_EQ(lastQuery(), "") << "a cursor of no named account counts for none";
}

TEST_F(SyncRoundTripTest, ChangeMadeWhilePushRunsStaysMarked) {
  db_->saveBackupSet(s3Set("a", "x", deviceId_));
  // The push reply has no change time, so the service asks the clock: the
  // user's change lands at that moment, after the row was sent.
  replyOnce("POST", "/backup-sets-sync", R"({"data":{"set":{}}})");
  BackupSetSyncService sync(*api_, *db_, [&] {
    BackupSetChanges rename;
    rename.name = "Renamed meanwhile";
    rename.remoteDirty = true;
    db_->saveBackupSet(db_->getBackupSet("a")->copyWith(rename));
    return *IsoTime::parse("2026-12-14T21:00:00.000Z");
  });
  EXPECT_EQ(sync.sync(userId_, deviceId_).pushed, 1);
  auto after = db_->getBackupSet("a");
  EXPECT_EQ(after->name(), "Renamed meanwhile");
  EXPECT_TRUE(after->remoteDirty());
  // The next synchronisation sends the change.
  EXPECT_EQ(sync.sync(userId_, deviceId_).pushed, 1);
  EXPECT_EQ(backendRow("a")["name"], "Renamed meanwhile");
  EXPECT_FALSE(db_->getBackupSet("a")->remoteDirty());
}

}  // namespace
}  // namespace corvane
