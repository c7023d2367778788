// A set's restore points stay reachable where it stored them, whoever is
// signed in later. The window's state in the test process signs in and
// registers as the sign-in page does, against the account-backend stand-in;
// `sets create`, `backup start`, `restore list` and `restore run` are real
// processes on the same database. A set backed up signed out, then after a
// sign-in, then after a sign-in to a second account, backs up each time and
// every point it stored restores, from the command line and from the
// window's restore listing; the account learns where the set stores.
#include "account_backend/account_backend_server.h"
#include "api/supabase_auth.h"
#include "net/curl_http_transport.h"
#include "services/restore/real_restore_runner.h"
#include "testkit/app_state_e2e_test_fixture.h"

namespace corvane::clitest {
namespace {

using std::chrono::seconds;

constexpr const char* kPlaceApiKey = "public-anon-key-for-tests";
constexpr const char* kPlacePassword = "correct horse battery";

class StorePlaceE2eTest : public AppStateE2eBed {
 protected:
  void SetUp() override {
    AppStateE2eBed::SetUp();
    standin::AccountBackendOptions options;
    options.dbPath = (scratch() / "backend.db").string();
    options.apiKey = kPlaceApiKey;
    server_ = std::make_unique<standin::AccountBackendServer>(options);
    server_->start(0);
    endpoint_.projectUrl = server_->rootUrl();
    endpoint_.apiKey = kPlaceApiKey;
    endpoint_.timeout = seconds(10);
    db().saveSetting("supabase_url", server_->functionsUrl());
    db().saveSetting("supabase_anon_key", kPlaceApiKey);
  }
  void TearDown() override {
    AppStateE2eBed::TearDown();
    server_->stop();
  }

  // As the sign-in page does: sign in, register this installation, store the device.
  void signInAndRegister(const std::string& email) {
    SupabaseAuth auth(endpoint_, std::make_shared<CurlHttpTransport>());
    const AuthResult session = auth.signIn(std::nullopt, email, kPlacePassword);
    const DeviceRegistration registration = onLoop([&] {
      state_->login(session.accessToken, email, session.refreshToken, session.userId);
      DeviceRegistration r = state_->deviceRegistration();
      r.installationId = db().installation();
      return r;
    });
    const Json reply = auth.registerDevice(session.accessToken, registration);
    onLoop([&] {
      state_->registerDevice(reply["data"]["device_id"].get<std::string>(),
                             reply["data"]["device_key"].get<std::string>());
    });
  }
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

  std::unique_ptr<standin::AccountBackendServer> server_;
  BackendEndpoint endpoint_;
};

TEST_F(StorePlaceE2eTest, ASetBackedUpSignedOutKeepsItsPointsThroughSignInsToTwoAccounts) {
  const std::string ada = server_->createUser("ada@example.com", kPlacePassword);
  const std::string bob = server_->createUser("bob@example.com", kPlacePassword);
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
