// `corvane sets take-over <set> --confirm` through the executable, against
// the account-backend stand-in: without --confirm it says what taking the
// set over does and changes nothing; with it the set is this machine's, at
// the account too; this machine's own set, a set unknown and a command
// without the account are refused.
#include "cli/cli_backend_test_fixture.h"
#include "services/sync/backup_set_server_row.h"

namespace corvane::clitest {
namespace {

constexpr const char* kTheirDevice = "0f0e0d0c-0b0a-4908-8706-050403020100";

class SetsTakeOverTest : public BackendCliTest {
 protected:
  void SetUp() override {
    BackendCliTest::SetUp();
    BackupApiClientOptions o;
    o.baseUrl = server_->functionsUrl();
    BackupApiClient api(o);
    api.setAuth(session_.accessToken, session_.refreshToken);
    const Json reg = api.registerDevice(DeviceRegistration{
        .name = "PC-B", .osVersion = "1", .agentVersion = "1.27.3", .installationId = db().installation()});
    deviceId_ = reg["data"]["device_id"].get<std::string>();
    db().saveSetting("account_user_id", userId_);
    db().saveSetting("device_id", deviceId_);
    db().saveSetting("device_key", reg["data"]["device_key"].get<std::string>());
  }
  std::string accountOwner(const std::string& setId) const {
    const Json rows = server_->query("SELECT json_extract(row, '$.owning_device_id') AS owner FROM backup_sets WHERE id = ?",
                                     Json::array({setId}));
    return rows.empty() || !rows[0]["owner"].is_string() ? "" : rows[0]["owner"].get<std::string>();
  }
  std::string deviceId_;
};

TEST_F(SetsTakeOverTest, SaysWhatItDoesThenTakesTheSetOverOnlyWithConfirm) {
  // Another device's set, as the account and this machine hold it.
  const BackupSet theirs({.id = "theirs", .name = "Docs", .includePaths = {folder("src").string()},
                          .destinations = {DestinationConfig(BackupDestination::localPc, folder("dest").string())},
                          .owningDeviceId = std::string(kTheirDevice), .isRemoteMirror = true, .remoteDirty = false});
  db().saveBackupSet(theirs);
  server_->query("INSERT INTO backup_sets (id, user_id, row, updated_at) VALUES ('theirs', ?, ?, '2026-01-01T00:00:00Z')",
                 Json::array({userId_, backupSetToServerRow(theirs).dump()}));

  CliRun run = cli({"sets", "take-over", "Docs"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("This machine runs \"Docs\" from now on"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Run again with --confirm to take \"Docs\" over."), std::string::npos) << run.out;
  EXPECT_TRUE(db().getBackupSet("theirs")->ownedByAnotherDevice());
  EXPECT_EQ(accountOwner("theirs"), kTheirDevice);

  // The set stores in "dest": the record of its new owner is written there.
  fs::create_directories(folder("dest") / "users" / userId_ / "sets" / "theirs");
  run = cli({"sets", "take-over", "Docs", "--confirm"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "✓ \"Docs\" is this machine's now; it runs here on its schedule.\n");
  EXPECT_FALSE(db().getBackupSet("theirs")->ownedByAnotherDevice());
  EXPECT_EQ(accountOwner("theirs"), deviceId_);
  const Json record = Json::parse(readFile(folder("dest") / "users" / userId_ / "sets" / "theirs" / "owner.json"));
  EXPECT_EQ(record["owning_installation_id"], *db().installation());
  EXPECT_EQ(record["owning_device_id"], deviceId_);
  EXPECT_EQ(record["owning_device_name"], "PC-B");

  run = cli({"sets", "take-over", "Docs", "--confirm"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("\"Docs\" is this machine's set already."), std::string::npos) << run.out;
  run = cli({"sets", "take-over", "Nothing", "--confirm"});
  EXPECT_EQ(run.exitCode, 1);

  // Signed out: the account cannot record it, nothing changes.
  db().saveBackupSet(BackupSet({.id = "other", .name = "Other", .owningDeviceId = std::string(kTheirDevice),
                                .isRemoteMirror = true, .remoteDirty = false}));
  db().saveSetting("access_token", "");
  run = cli({"sets", "take-over", "Other", "--confirm"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("Sign in first"), std::string::npos) << run.out;
  EXPECT_TRUE(db().getBackupSet("other")->ownedByAnotherDevice());
}

}  // namespace
}  // namespace corvane::clitest
