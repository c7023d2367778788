// Taking another device's set over, between two installations of one
// account against the account-backend stand-in (two machine folders in this
// process): refused while a run of the set is live at its destination and
// for what is no other device's set; recorded at the account; the machine
// that made the set turns it into another device's set at its next
// synchronisation, its unsent changes dropped, and never takes it back.

#include "services/sync/set_take_over.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "services/housekeeping/lock_records.h"
#include "services/housekeeping/set_owner_record.h"
#include "services/storage/destination_factory.h"
#include "services/storage/local_backend.h"
#include "services/sync/backup_set_sync_service.h"
#include "services/sync/backup_set_sync_test_fixture.h"
#include "services/sync/take_over_journal.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class SetTakeOverTest : public testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    dest_ = scratch_ / "shared-dest";
    fs::create_directories(dest_);
  }
  // The account's row of the set.
  Json accountRow(const std::string& id) {
    const Json all = api_->listRemoteBackupSets(std::nullopt);
    for (const auto& row : all["sets"])
      if (row["id"] == id) return row;
    return nullptr;
  }
  // Machine B: a second installation of the account, its own database.
  LocalDb& machineB() {
    if (!dbB_) {
      ::setenv("PROGRAMDATA", (scratch_ / "machine-b").c_str(), 1);
      dbB_ = std::make_unique<LocalDb>();
      dbB_->db();
      ::setenv("PROGRAMDATA", (scratch_ / "programdata").c_str(), 1);
    }
    return *dbB_;
  }
  SetTakeOverResult takeOverOnB(const BackupSet& set, LiveRunProbe probe = nullptr) {
    const SetTakeOverContext context{.accountUserId = userId_, .deviceId = std::string(kOtherDevice),
                                     .storagePrefixId = userId_, .deviceName = std::string("PC-B"),
                                     .runsSettle = std::chrono::milliseconds(0)};
    const TakeOverBackendBuilder open = [](const DestinationConfig& d) {
      return std::shared_ptr<BackupBackend>(backendForDestination(d));
    };
    if (!probe) probe = [open](const BackupSet& s, const std::string& user) { return lookForLiveRuns(s, user, open); };
    return takeOverBackupSet(machineB(), *api_, set, context, probe, open);
  }
  // A backup of the set going on at machine A now, as its lock says.
  fs::path liveLockOfA(const std::string& setId, const std::string& storeUser) {
    const fs::path dir = dest_ / "users" / storeUser / "sets" / setId / "locks";
    fs::create_directories(dir);
    LockRecord record;
    record.kind = StoreLockKind::backup;
    record.host = "machine-a.example";
    record.pid = 4242;
    record.runId = "1765000000000";
    record.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const fs::path file = dir / "backup-1765000000000-0123456789abcdef.lock";
    std::ofstream(file) << lockBody(record);
    return file;
  }

  // The owner record of set `id` in folder `dest`, as stored there.
  std::optional<std::string> ownerFile(const fs::path& dest, const std::string& id) {
    std::ifstream in(dest / ownerRecordKey(userId_, id));
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Machine A's set "docs" on the given folders, told to the account, and
  // machine B's mirror of it.
  BackupSet madeOnAMirroredOnB(const std::vector<fs::path>& dests) {
    std::vector<DestinationConfig> destinations;
    for (const fs::path& d : dests) destinations.emplace_back(BackupDestination::localPc, d.string());
    db_->saveBackupSet(BackupSet({.id = "docs", .name = "Docs", .includePaths = {"/srv/docs"},
                                  .destinations = destinations, .owningDeviceId = deviceId_}));
    db_->claimSetStoreUser("docs", userId_);
    BackupSetSyncService syncA(*api_, *db_);
    EXPECT_EQ(syncA.sync(userId_, deviceId_).pushed, 1);
    BackupSetSyncService syncB(*api_, machineB());
    EXPECT_EQ(syncB.sync(userId_, std::string(kOtherDevice)).pulled, 1);
    return *machineB().getBackupSet("docs");
  }

  fs::path dest_;
  std::unique_ptr<LocalDb> dbB_;
};

// The proof of a take-over is kept where the set stores, for the machine
// that ran it to read before its next run whether or not it asks the
// account: a record on each destination, put back as it was when a later
// step (a destination that cannot hold it, a run that started meanwhile,
// the account) refuses the take-over. A folder holding no folder of the set
// on this machine (not connected here) refuses the take-over: passed over,
// the machine that ran the set would go on storing there.
TEST_F(SetTakeOverTest, OwnerRecordsAreWrittenWhereTheSetStoresAndPutBackWhenRefused) {
  const fs::path plain = dest_, withOld = scratch_ / "dest-2", notConnected = scratch_ / "dest-3";
  for (const fs::path& d : {plain, withOld}) fs::create_directories(d / "users" / userId_ / "sets" / "docs");
  const std::string oldRecord = R"({"owning_installation_id":"inst-old","taken_over_at":"2025-01-01T00:00:00Z"})";
  std::ofstream(withOld / ownerRecordKey(userId_, "docs")) << oldRecord;
  const BackupSet mirror = madeOnAMirroredOnB({plain, withOld, notConnected});
  const std::string installationA = *db_->installation();

  struct Refusal {
    const char* what;
    std::function<void()> arrange;
    LiveRunProbe probe;
    const char* said;
  };
  int looks = 0;
  const Refusal refusals[] = {
      {"a destination folder not connected here", [] {}, nullptr,
       "could not be written on Local PC"},
      {"the account refuses the row", [&] {
         fs::create_directories(notConnected / "users" / userId_ / "sets" / "docs");
         replyOnce("POST", "/backup-sets-sync", R"({"error":"row refused"})", 400);
       }, nullptr, "row refused"},
      {"a run started after the first look and is still live",
       [&looks] { looks = 0; },
       [&looks](const BackupSet&, const std::string&) {
         LiveRunLook look;
         if (++looks > 1) look.live.push_back("a backup by machine-a.example (pid 4242) on Local PC");
         return look;
       },
       "started running while it was being taken over"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    r.arrange();
    try {
      takeOverOnB(mirror, r.probe);
      ADD_FAILURE() << "taken over";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(r.said), std::string::npos) << e.what();
    }
    // Every destination as it was: no record where there was none, the
    // earlier record where there was one; nothing changed at the account or
    // on B, and no take-over left noted there.
    EXPECT_EQ(ownerFile(plain, "docs"), std::nullopt);
    EXPECT_EQ(ownerFile(withOld, "docs"), oldRecord);
    EXPECT_EQ(ownerFile(notConnected, "docs"), std::nullopt);
    EXPECT_EQ(accountRow("docs")["owning_device_id"], deviceId_);
    EXPECT_TRUE(machineB().getBackupSet("docs")->ownedByAnotherDevice());
    EXPECT_TRUE(pendingTakeOvers(machineB()).empty());
  }

  // Taken over: each folder names B.
  takeOverOnB(mirror);
  for (const fs::path& d : {plain, withOld, notConnected}) {
    SCOPED_TRACE(d.string());
    LocalBackend backend(d.string(), "Local PC");
    const OwnerLook look = readOwnerRecord(backend, userId_, "docs");
    ASSERT_EQ(look.status, OwnerLook::Status::record);
    EXPECT_EQ(look.record->installation, *machineB().installation());
    EXPECT_EQ(look.record->deviceId, kOtherDevice);
    EXPECT_EQ(look.record->deviceName, "PC-B");
    EXPECT_EQ(look.record->takenOverAt, accountRow("docs")["taken_over_at"]);
    // What A's next run reads there: taken over; B's runs store.
    EXPECT_TRUE(judgeOwnerRecord(backend, userId_, "docs", installationA).takenOver);
    EXPECT_TRUE(judgeOwnerRecord(backend, userId_, "docs", machineB().installation()).mayStore());
  }
  EXPECT_TRUE(pendingTakeOvers(machineB()).empty());
}

TEST_F(SetTakeOverTest, TakenOverOnOneMachineTheOtherStopsRunningIt) {
  // Machine A made the set, stored under the account, and told the account.
  db_->saveBackupSet(BackupSet({.id = "docs", .name = "Docs", .includePaths = {"/srv/docs"},
                                .destinations = {DestinationConfig(BackupDestination::localPc, dest_.string())},
                                .owningDeviceId = deviceId_}));
  db_->claimSetStoreUser("docs", userId_);
  BackupSetSyncService syncA(*api_, *db_);
  ASSERT_EQ(syncA.sync(userId_, deviceId_).pushed, 1);
  EXPECT_EQ(accountRow("docs")["owning_installation_id"], *db_->installation());
  EXPECT_EQ(accountRow("docs")["store_user_id"], userId_);

  // Machine B (the same computer after a new installation) holds it as another device's.
  BackupSetSyncService syncB(*api_, machineB());
  ASSERT_EQ(syncB.sync(userId_, std::string(kOtherDevice)).pulled, 1);
  const BackupSet mirror = *machineB().getBackupSet("docs");
  ASSERT_TRUE(mirror.ownedByAnotherDevice());
  EXPECT_THROW(takeOverOnB(*db_->getBackupSet("docs")), StateError) << "A's own set is no other device's";

  // Refused while A's backup of it runs: nothing changes anywhere.
  const fs::path lock = liveLockOfA("docs", userId_);
  try {
    takeOverOnB(mirror);
    ADD_FAILURE() << "taken over while a run of it was live";
  } catch (const StateError& e) {
    EXPECT_NE(std::string(e.what()).find("\"Docs\" is running now: a backup by machine-a.example (pid 4242) on Local PC"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(accountRow("docs")["owning_device_id"], deviceId_);
  EXPECT_TRUE(machineB().getBackupSet("docs")->ownedByAnotherDevice());

  // Once the run ended: B runs it, recorded at the account, stored where it was.
  fs::remove(lock);
  const SetTakeOverResult taken = takeOverOnB(mirror);
  EXPECT_EQ(taken.previousOwner, deviceId_);
  EXPECT_TRUE(taken.unseen.empty());
  const Json row = accountRow("docs");
  EXPECT_EQ(row["owning_device_id"], kOtherDevice);
  EXPECT_EQ(row["owning_installation_id"], *machineB().installation());
  EXPECT_TRUE(row["taken_over_at"].is_string());
  EXPECT_EQ(row["store_user_id"], userId_);
  const BackupSet onB = *machineB().getBackupSet("docs");
  EXPECT_FALSE(onB.ownedByAnotherDevice());
  EXPECT_FALSE(onB.remoteDirty());
  EXPECT_EQ(onB.storeUserId(), userId_);
  EXPECT_EQ(onB.includePaths(), std::vector<std::string>{"/srv/docs"});

  // Machine A changed the set meanwhile; its next synchronisation makes it
  // another device's, drops the change, and sends nothing over B's row.
  db_->saveBackupSet(db_->getBackupSet("docs")->copyWith({.name = std::string("Docs (A)"), .remoteDirty = true}));
  const BackupSetSyncResult onA = syncA.sync(userId_, deviceId_);
  EXPECT_EQ(onA.takenOver, 1);
  EXPECT_EQ(onA.pushed, 0);
  const BackupSet nowOnA = *db_->getBackupSet("docs");
  EXPECT_TRUE(nowOnA.ownedByAnotherDevice());
  EXPECT_EQ(nowOnA.owningDeviceId(), kOtherDevice);
  EXPECT_EQ(nowOnA.name(), "Docs");
  EXPECT_TRUE(nowOnA.takenOverFromHereAt());
  EXPECT_EQ(accountRow("docs")["owning_installation_id"], *machineB().installation());
  // Later synchronisations of either machine leave it so.
  EXPECT_EQ(syncA.sync(userId_, deviceId_).takenOver, 0);
  syncB.sync(userId_, std::string(kOtherDevice));
  EXPECT_TRUE(db_->getBackupSet("docs")->ownedByAnotherDevice());
  EXPECT_FALSE(machineB().getBackupSet("docs")->ownedByAnotherDevice());
  EXPECT_EQ(accountRow("docs")["owning_device_id"], kOtherDevice);

  // A set deleted at the account by its device is not taken back.
  api_->deleteRemoteBackupSet("docs");
  const SetTakeOverContext onMachineA{.accountUserId = userId_, .deviceId = deviceId_, .storagePrefixId = userId_};
  EXPECT_THROW(takeOverBackupSet(*db_, *api_, nowOnA, onMachineA, nullptr, nullptr), StateError);
  EXPECT_TRUE(db_->getBackupSet("docs")->ownedByAnotherDevice());
}

}  // namespace
}  // namespace corvane
