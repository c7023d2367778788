// A set's restore points stay reachable where it stored them, whoever is
// signed in later. The window's state in the test process signs in and
// registers as the sign-in page does, against the account-backend stand-in;
// `sets create`, `backup start`, `restore list` and `restore run` are real
// processes on the same database. A set backed up signed out, then after a
// sign-in, then after a sign-in to a second account, backs up each time and
// every point it stored restores, from the command line and from the
// window's restore listing; the account learns where the set stores.
#include "services/app_state/app_state_account_test_fixture.h"
#include "services/restore/real_restore_runner.h"

namespace corvane::clitest {
namespace {

using std::chrono::seconds;

class StorePlaceE2eTest : public AppStateAccountBed {
 protected:
  void syncDone() {
    waitFor([&] { return !onLoop([&] { return state_->setSyncInProgress(); }); }, seconds(30));
  }

  // The folders directly under "users/" of the destination.
  std::vector<std::string> userFolders(const fs::path& dest) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dest / "users", ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(StorePlaceE2eTest, ASetBackedUpSignedOutKeepsItsPointsThroughSignInsToTwoAccounts) {
  const std::string ada = server_->createUser("ada@example.com", kAccountPassword);
  const std::string bob = server_->createUser("bob@example.com", kAccountPassword);
  startState();

  const fs::path source = folder("source");
  const fs::path dest = folder("dest");
  const CliRun created = cli({"sets", "create", "file", "Docs", "--source", source.string(), "--dest", "local",
                              "--local-path", dest.string()});
  ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
  const std::string setId = db().db().query("SELECT id FROM backup_sets WHERE name = 'Docs'")[0]["id"];

  // Signed out, then signed in to one account, then to another: one
  // version of the file backed up under each.
  const std::vector<std::string> versions = {"signed out", "signed in as ada", "signed in as bob"};
  for (std::size_t i = 0; i < versions.size(); ++i) {
    SCOPED_TRACE(versions[i]);
    if (i == 1) signInAndRegister("ada@example.com");
    if (i == 2) {
      onLoop([&] { state_->logout(); });
      signInAndRegister("bob@example.com");
    }
    writeFile(source / "report.txt", versions[i]);
    const CliRun run = cli({"backup", "start", "Docs"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  }
  // Every run stored where the first one did; no other account's folder was begun.
  EXPECT_EQ(userFolders(dest), std::vector<std::string>{"local-user"});

  const CliRun listed = cli({"restore", "list", "Docs", "--json"});
  ASSERT_EQ(listed.exitCode, 0) << listed.out << listed.err;
  const Json points = parseJson(listed.out)["manifests"];
  ASSERT_EQ(points.size(), versions.size()) << listed.out;
  std::set<std::string> restored;
  for (const Json& point : points) {
    const std::string version =
        point["version_ts"].is_string() ? point["version_ts"].get<std::string>() : point["version_ts"].dump();
    const fs::path out = folder("restored-" + version);
    const CliRun run = cli({"restore", "run", "Docs", "--output", out.string(), "--version", version});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    restored.insert(readFile(out / "source" / "report.txt"));
  }
  EXPECT_EQ(restored, std::set<std::string>(versions.begin(), versions.end()));

  // The window's restore pages list them too, with the sets as it holds them.
  const auto [prefix, sets] = onLoop([&] { return std::make_pair(state_->settings().storagePrefixId(), state_->backupSets()); });
  EXPECT_EQ(prefix, bob);
  EXPECT_EQ(RealRestoreRunner(prefix, sets).listManifests().size(), versions.size());

  // The account holds where the set stores, for its other devices.
  onLoop([&] { state_->syncBackupSetsNow(); });
  syncDone();
  const Json rows = server_->query("SELECT json_extract(row, '$.store_user_id') AS place FROM backup_sets WHERE id = ?",
                                   Json::array({setId}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["place"], "local-user");
  EXPECT_NE(ada, bob);
}

}  // namespace
}  // namespace corvane::clitest
