// Whose a set is, as the account's rows and an older build's database say
// it, through the executable beside the window's synchronisation (run in
// the test process against the account-backend stand-in): a row that names
// this installation is this machine's set and runs here; a row an older
// build took for this machine's though another machine made it is never
// claimed or pushed, so its owner keeps it and restores its own files.
#include "cli/cli_backend_test_fixture.h"
#include "services/sync/backup_set_server_row.h"
#include "services/sync/backup_set_sync_service.h"

namespace corvane::clitest {
namespace {

class AccountSetIdentityE2eTest : public TwoMachinesCliTest {
 protected:
  void SetUp() override {
    TwoMachinesCliTest::SetUp();
    source_ = folder("docs");
  }

  // One synchronisation of `machine` with the account, as the window runs it.
  BackupSetSyncResult sync(LocalDb& machine, const std::string& deviceId) {
    const std::unique_ptr<BackupApiClient> api = client();
    BackupSetSyncService service(*api, machine);
    return service.sync(userId_, deviceId);
  }

  BackupSet docs(const std::string& id, const std::string& owner) const {
    return BackupSet({.id = id, .name = "Docs", .includePaths = {source_.string()}, .scheduleType = "manual",
                      .destinations = {DestinationConfig(BackupDestination::localPc, dest_.string())},
                      .owningDeviceId = owner});
  }

  Json accountRow(const std::string& id) {
    const Json all = client()->listRemoteBackupSets(std::nullopt);
    for (const Json& row : all["sets"])
      if (row["id"] == id) return row;
    return nullptr;
  }

  std::string restoredOn(const std::map<std::string, std::string>& env, const std::string& tag) {
    const fs::path out = scratch() / ("restored-" + tag);
    const CliRun run = cli({"restore", "run", "Docs", "--output", out.string()}, "", env);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const auto& [path, content] : filesBelow(out))
      if (fs::path(path).filename() == "a.txt") return content;
    return "<no a.txt>";
  }

  fs::path source_;
};

// The account's row names this installation and this device (a take-over
// cut short after the account recorded it, a machine folder put back from
// an older copy); this machine holds no row of the set. Pulled, it is this
// machine's set: it runs here and restores what it stored.
TEST_F(AccountSetIdentityE2eTest, ARowNamingThisInstallationPulledWithoutALocalRowRunsHere) {
  Json row = backupSetToServerRow(docs("docs-1", deviceA_), db().installation());
  server_->query("INSERT INTO backup_sets (id, user_id, row, updated_at) VALUES (?, ?, ?, '2026-01-01T00:00:00Z')",
                 Json::array({"docs-1", userId_, row.dump()}));
  const BackupSetSyncResult pulled = sync(db(), deviceA_);
  ASSERT_FALSE(pulled.error) << *pulled.error;
  const std::optional<BackupSet> set = db().getBackupSet("docs-1");
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->ownedByAnotherDevice());

  writeFile(source_ / "a.txt", "from A");
  const CliRun run = cli({"backup", "start", "Docs"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(restoredOn({}, "a"), "from A");
  // The next synchronisation keeps it this machine's, and the account's row too.
  ASSERT_FALSE(sync(db(), deviceA_).error);
  EXPECT_FALSE(db().getBackupSet("docs-1")->ownedByAnotherDevice());
  EXPECT_EQ(accountRow("docs-1")["owning_installation_id"], *db().installation());
}

// Machine B made and runs "Docs"; machine A's database, as a build before
// the marks left it, holds B's row without an owner and not flagged as
// another device's (such builds took ownerless pulled rows for their own).
// A upgraded starts and synchronises: the row waits for the account, which
// names B, so A never claims, pushes or runs it; B keeps its set.
TEST_F(AccountSetIdentityE2eTest, AnOlderBuildsRowOfAnotherMachineIsNeverClaimedOrPushed) {
  dbB_->saveBackupSet(docs("theirs", deviceB_));
  ASSERT_FALSE(sync(*dbB_, deviceB_).error);
  ASSERT_EQ(accountRow("theirs")["owning_installation_id"], *dbB_->installation());
  writeFile(source_ / "a.txt", "from B");
  CliRun run = cli({"backup", "start", "Docs"}, "", bEnv_);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  // A's database as the older build left it, its cursor past B's row.
  const Json cursor = Json(client()->listRemoteBackupSets(std::nullopt)["server_time"]);
  db().db().execute(
      "INSERT INTO backup_sets (id, name, include_paths, destinations, destination_id, destination_path, "
      "schedule_type, owning_device_id, is_remote_mirror, last_synced_at, remote_dirty) VALUES (?, 'Docs', ?, ?, "
      "'local_pc', ?, 'manual', NULL, 0, '2026-01-01T00:00:00.000Z', 0)",
      {"theirs", Json::array({source_.string()}).dump(),
       Json::array({DestinationConfig(BackupDestination::localPc, dest_.string()).toJson()}).dump(), dest_.string()});
  db().db().execute("DELETE FROM settings WHERE key = 'set_marks_since' OR key LIKE 'set_made_by:%'");
  db().saveSetting(kBackupSetsSyncCursorKey, cursor.get<std::string>());

  // A starts: a command reads its sets first, then the window synchronises.
  run = cli({"sets", "list"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const BackupSetSyncResult onA = sync(db(), deviceA_);
  ASSERT_FALSE(onA.error) << *onA.error;
  EXPECT_EQ(onA.pushed, 0);
  EXPECT_TRUE(db().getBackupSet("theirs")->ownedByAnotherDevice());
  EXPECT_EQ(accountRow("theirs")["owning_device_id"], deviceB_);
  EXPECT_EQ(accountRow("theirs")["owning_installation_id"], *dbB_->installation());
  writeFile(source_ / "a.txt", "from A");
  run = cli({"backup", "start", "Docs"});
  EXPECT_NE(run.exitCode, 0) << run.out << run.err;

  // B's next synchronisation reads no take-over: it still runs its set.
  ASSERT_FALSE(sync(*dbB_, deviceB_).error);
  EXPECT_FALSE(dbB_->getBackupSet("theirs")->ownedByAnotherDevice());
  writeFile(source_ / "a.txt", "from B, later");
  run = cli({"backup", "start", "Docs"}, "", bEnv_);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(restoredOn(bEnv_, "b"), "from B, later");
}

// A copy of machine A (its machine folder and user folder copied whole)
// backs up into A's set, and A's next run is refused. The way out the
// refusal names: the copy gets an id of its own (its sets are the other
// copy's from then on), and A takes its set over from the other writer;
// A backs up again, the copy never does, and A's restores give A's files.
TEST_F(AccountSetIdentityE2eTest, TheCopyGetsAnIdOfItsOwnAndTheMachineThatKeepsTheSetTakesItOver) {
  writeFile(source_ / "a.txt", "from A");
  CliRun run = cli({"sets", "create", "file", "Docs", "--source", source_.string(), "--local-path", dest_.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_EQ(cli({"backup", "start", "Docs"}).exitCode, 0);
  ASSERT_FALSE(sync(db(), deviceA_).error);

  const fs::path copy = scratch() / "copy-of-a";
  fs::create_directories(copy);
  fs::copy(scratch() / "programdata", copy / "programdata", fs::copy_options::recursive);
  fs::copy(scratch() / "appdata", copy / "appdata", fs::copy_options::recursive);
  const std::map<std::string, std::string> onCopy{{"PROGRAMDATA", (copy / "programdata").string()},
                                                   {"XDG_DATA_HOME", (copy / "appdata").string()}};
  writeFile(source_ / "a.txt", "from the copy");
  run = cli({"backup", "start", "Docs"}, "", onCopy);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  writeFile(source_ / "a.txt", "from A, refused");
  run = cli({"backup", "start", "Docs"});
  ASSERT_NE(run.exitCode, 0) << run.out << run.err;

  run = cli({"devices", "new-id"}, "", onCopy);
  EXPECT_NE(run.exitCode, 0);  // says what it does, changes nothing
  run = cli({"devices", "new-id", "--confirm"}, "", onCopy);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  run = cli({"backup", "start", "Docs"}, "", onCopy);
  EXPECT_NE(run.exitCode, 0) << run.out << run.err;  // the other copy's set now

  run = cli({"sets", "take-over", "Docs", "--confirm"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  writeFile(source_ / "a.txt", "from A, kept");
  run = cli({"backup", "start", "Docs"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(restoredOn({}, "kept"), "from A, kept");
  writeFile(source_ / "a.txt", "from the copy, later");
  run = cli({"backup", "start", "Docs"}, "", onCopy);
  EXPECT_NE(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(restoredOn({}, "after"), "from A, kept");
}

}  // namespace
}  // namespace corvane::clitest
