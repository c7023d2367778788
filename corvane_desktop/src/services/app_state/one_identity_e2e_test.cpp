// A set made on this machine stays this machine's whatever happens to its
// device id, on the roads of the real executable: the window's state in the
// test process signs in and registers as the sign-in page does, against the
// account-backend stand-in; `sets create`, `backup start`, `restore run` and
// the background runner are real processes on the same database. The device
// is removed at the account, so the next sign-in registers a new one: the
// set made here still backs up from the command line and the runner and
// restores, and the account holds it under the new id; a set pulled from the account under this machine's own device
// id (two machines the account once gave one id) is refused on each road.
#include "services/app_state/app_state_account_test_fixture.h"

namespace corvane::clitest {
namespace {

using std::chrono::seconds;

class OneIdentityE2eTest : public AppStateAccountBed {
 protected:
  void logOut() {
    onLoop([&] { state_->logout(); });
  }
  // The owner the account holds for the set, once the window's
  // synchronisations are done ("" while it holds none).
  std::string backendOwner(const std::string& setId) {
    waitFor([&] { return !onLoop([&] { return state_->setSyncInProgress(); }); }, seconds(30));
    const Json rows = server_->query("SELECT json_extract(row, '$.owning_device_id') AS owner FROM backup_sets WHERE id = ?",
                                     Json::array({setId}));
    return rows.empty() || !rows[0]["owner"].is_string() ? "" : rows[0]["owner"].get<std::string>();
  }
  std::string serviceLog() {
    std::string text;
    const fs::path logs = scratch() / "programdata" / "Corvane" / "logs";
    std::error_code ec;
    if (!fs::is_directory(logs, ec)) return text;
    for (const auto& entry : fs::directory_iterator(logs)) text += readFile(entry.path());
    return text;
  }

};

TEST_F(OneIdentityE2eTest, ASetMadeHereBacksUpAndRestoresAfterTheDeviceIdChanges) {
  server_->createUser("ada@example.com", kAccountPassword);
  startState();
  std::string deviceId = signInAndRegister("ada@example.com");

  const fs::path source = folder("source");
  writeFile(source / "report.txt", "first");
  const CliRun created = cli({"sets", "create", "file", "Docs", "--source", source.string(), "--dest", "local",
                              "--local-path", folder("dest").string()});
  ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
  const std::string setId = db().db().query("SELECT id FROM backup_sets WHERE name = 'Docs'")[0]["id"];
  const CliRun first = cli({"backup", "start", "Docs"});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  onLoop([&] { state_->syncBackupSetsNow(); });
  EXPECT_EQ(backendOwner(setId), deviceId);

  // Another machine's set, pulled from the account under this machine's
  // own device id: never this machine's.
  const BackupSet theirs({.id = "theirs", .name = "Theirs", .includePaths = {source.string()},
                          .scheduleType = "hourly",
                          .destinations = {DestinationConfig(BackupDestination::localPc, folder("their-dest").string())},
                          .owningDeviceId = deviceId, .isRemoteMirror = true, .remoteDirty = false});
  db().saveBackupSet(theirs);

  // The device removed at the account: the next sign-in registers a new one.
  server_->query("UPDATE devices SET status = 'revoked' WHERE id = ?", Json::array({deviceId}));
  logOut();
  const std::string earlier = deviceId;
  deviceId = signInAndRegister("ada@example.com");
  ASSERT_NE(deviceId, earlier);
  writeFile(source / "report.txt", "second");

  const CliRun run = cli({"backup", "start", "Docs"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const fs::path out = folder("restored");
  const CliRun restored = cli({"restore", "run", "Docs", "--output", out.string()});
  EXPECT_EQ(restored.exitCode, 0) << restored.out << restored.err;
  EXPECT_EQ(readFile(out / "source" / "report.txt"), "second");
  EXPECT_EQ(backendOwner(setId), deviceId);
  EXPECT_EQ(db().getBackupSet(setId)->owningDeviceId(), deviceId);

  const CliRun refused = cli({"backup", "start", "Theirs"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.out.find("\"Theirs\" is owned by another device — run it there."), std::string::npos) << refused.out;

  // The runner: both sets due, the one made here runs; the other is skipped
  // and the log says why.
  db().db().execute("UPDATE backup_sets SET schedule_type = 'hourly', last_run = NULL");
  const std::size_t before = jobsOf(setId).size();
  Spawned service = startService();
  EXPECT_TRUE(waitFor([&] { return jobsOf(setId).size() > before && jobsOf(setId).front().status() == "completed"; },
                      seconds(60)))
      << service.output();
  EXPECT_TRUE(waitFor([&] { return serviceLog().find("Skip Theirs (hourly:") != std::string::npos; }, seconds(30)))
      << serviceLog();
  stopService(service);
  EXPECT_EQ(waitExit(service), 0) << service.output();
  EXPECT_TRUE(jobsOf("theirs").empty());
  EXPECT_NE(serviceLog().find("it is another device's set"), std::string::npos);
}

}  // namespace
}  // namespace corvane::clitest
