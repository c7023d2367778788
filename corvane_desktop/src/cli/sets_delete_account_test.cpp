// `corvane sets delete` deletes as the window does: this machine's set is
// deleted at the account too (no other machine keeps it, no reinstall pulls
// it back), or, when the account cannot be told, the deletion waits for the
// next synchronisation and the command says so; another device's set is
// refused. Against the account-backend stand-in, through the executable.
#include "cli/cli_backend_test_fixture.h"
#include "services/sync/backup_set_server_row.h"
#include "services/sync/backup_set_sync_service.h"
#include "services/sync/set_deletion.h"

namespace corvane::clitest {
namespace {

class SetsDeleteAccountTest : public BackendCliTest {
 protected:
  void SetUp() override {
    BackendCliTest::SetUp();
    api_ = client();
    const Json reg = api_->registerDevice(DeviceRegistration{
        .name = "PC-A", .osVersion = "1", .agentVersion = "1.27.3", .installationId = db().installation()});
    deviceId_ = reg["data"]["device_id"].get<std::string>();
    api_->setDeviceKey(reg["data"]["device_key"].get<std::string>());
    db().saveSetting("account_user_id", userId_);
    db().saveSetting("device_id", deviceId_);
    db().saveSetting("device_key", reg["data"]["device_key"].get<std::string>());
  }
  // The window's synchronisation of this machine.
  BackupSetSyncResult sync() {
    BackupSetSyncService service(*api_, db());
    return service.sync(userId_, deviceId_);
  }
  std::string createSet(const std::string& name) {
    const CliRun run = cli({"sets", "create", "file", name, "--source", folder("src-" + name).string(), "--dest",
                            "local", "--local-path", folder("dest-" + name).string()});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    return db().db().query("SELECT id FROM backup_sets WHERE name = ?", {name})[0]["id"].get<std::string>();
  }
  // "live", "deleted" or "absent".
  std::string backendRow(const std::string& setId) const {
    const Json rows = server_->query("SELECT deleted_at FROM backup_sets WHERE id = ?", Json::array({setId}));
    if (rows.empty()) return "absent";
    return rows[0]["deleted_at"].is_null() ? "live" : "deleted";
  }

  std::unique_ptr<BackupApiClient> api_;
  std::string deviceId_;
};

TEST_F(SetsDeleteAccountTest, DeletingTellsTheAccountOrWaitsForTheNextSynchronisationAndSaysSo) {
  const std::string docs = createSet("Docs");
  const std::string later = createSet("Later");
  // Another device's set, pulled from the account.
  const BackupSet theirs({.id = "theirs", .name = "Theirs",
                          .destinations = {DestinationConfig(BackupDestination::localPc, folder("t").string())},
                          .owningDeviceId = std::string("0a1b2c3d-0000-4000-8000-0000000000ff")});
  api_->upsertRemoteBackupSet(backupSetToServerRow(theirs));
  ASSERT_EQ(sync().pushed, 2);
  ASSERT_TRUE(db().getBackupSet("theirs")->ownedByAnotherDevice());

  // Told at once.
  CliRun run = cli({"sets", "delete", "Docs"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "✓ Deleted \"Docs\"\n");
  EXPECT_EQ(backendRow(docs), "deleted");
  EXPECT_FALSE(db().getBackupSet(docs));

  // Another device's set is refused, here and at the account.
  run = cli({"sets", "delete", "Theirs"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: \"Theirs\" is owned by another device — delete it there.\n");
  EXPECT_TRUE(db().getBackupSet("theirs"));
  EXPECT_EQ(backendRow("theirs"), "live");

  // The account cannot be told: the deletion waits, and the command says so.
  server_->addFault({.method = "DELETE", .pathPrefix = "/functions/v1/backup-sets-sync", .status = 503,
                     .body = R"({"error":"maintenance"})"});
  run = cli({"sets", "delete", "Later"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("✓ Deleted \"Later\" on this machine. The account could not be told ("), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("the window tells it at its next synchronisation."), std::string::npos) << run.out;
  EXPECT_FALSE(db().getBackupSet(later));
  EXPECT_EQ(backendRow(later), "live");
  // The next synchronisation tells it, and never pulls the set back.
  db().saveSetting(kBackupSetsSyncCursorKey, "");
  const BackupSetSyncResult next = sync();
  EXPECT_EQ(next.deletionsSent, 1);
  EXPECT_EQ(backendRow(later), "deleted");
  EXPECT_FALSE(db().getBackupSet(later));
  EXPECT_TRUE(pendingSetDeletions(db()).empty());

  // A reinstall (a new machine folder) pulls back neither deleted set.
  ::setenv("PROGRAMDATA", folder("reinstalled").c_str(), 1);
  {
    LocalDb fresh;
    BackupSetSyncService service(*api_, fresh);
    service.sync(userId_, deviceId_);
    EXPECT_FALSE(fresh.getBackupSet(docs));
    EXPECT_FALSE(fresh.getBackupSet(later));
    ASSERT_TRUE(fresh.getBackupSet("theirs"));
    EXPECT_TRUE(fresh.getBackupSet("theirs")->ownedByAnotherDevice());
  }
  ::setenv("PROGRAMDATA", (scratch() / "programdata").c_str(), 1);
}

// A deletion made while signed out waits for the next synchronisation; when
// another installation took the set over meanwhile, that synchronisation
// drops it and says so: the new owner's row at the account stays.
TEST_F(SetsDeleteAccountTest, ADeletionMadeWhileSignedOutIsDroppedWhenAnotherInstallationTookTheSetOver) {
  const std::string docs = createSet("Docs");
  ASSERT_EQ(sync().pushed, 1);
  db().saveSetting("access_token", "");
  CliRun run = cli({"sets", "delete", "Docs"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("The account could not be told (not signed in)"), std::string::npos) << run.out;
  // Another installation takes it over at the account meanwhile.
  server_->query("UPDATE backup_sets SET row = json_set(row, '$.owning_installation_id', 'inst-b', "
                 "'$.owning_device_id', '0a1b2c3d-0000-4000-8000-00000000000b', '$.taken_over_at', "
                 "'2026-02-01T10:00:00Z'), updated_at = strftime('%Y-%m-%dT%H:%M:%f000Z', 'now', '+1 minute') "
                 "WHERE id = ?",
                 Json::array({docs}));
  db().saveSetting("access_token", session_.accessToken);
  const BackupSetSyncResult next = sync();
  EXPECT_EQ(next.deletionsSent, 0);
  ASSERT_EQ(next.deletionsDropped.size(), 1u);
  EXPECT_EQ(next.deletionsDropped[0].setName, "Docs");
  EXPECT_EQ(next.deletionsDropped[0].byDevice, "0a1b2c3d-0000-4000-8000-00000000000b");
  EXPECT_EQ(backendRow(docs), "live");
  EXPECT_TRUE(pendingSetDeletions(db()).empty());
  // Listed here from then on as the set of the installation that runs it.
  const std::optional<BackupSet> mirror = db().getBackupSet(docs);
  ASSERT_TRUE(mirror);
  EXPECT_TRUE(mirror->ownedByAnotherDevice());
  EXPECT_EQ(mirror->owningDeviceId(), "0a1b2c3d-0000-4000-8000-00000000000b");
}

}  // namespace
}  // namespace corvane::clitest
