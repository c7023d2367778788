// Two installations of one account (two machine folders, two profiles)
// against the account-backend stand-in and one folder destination, through
// the executable: machine A makes and backs up its sets, machine B takes
// them over (`sets take-over --confirm`). A never synchronises with the
// account, yet neither its `backup start` nor its background runner stores
// another point into a set B runs now: the owner record B wrote where the
// set stores refuses the run before anything is stored, B's restore gives
// B's files, and the set is another device's on A from then on.
#include "cli/cli_backend_test_fixture.h"
#include "services/housekeeping/set_owner_record.h"
#include "services/sync/backup_set_server_row.h"
#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {
namespace {

class SetTakeOverE2eTest : public BackendCliTest {
 protected:
  void SetUp() override {
    BackendCliTest::SetUp();
    dest_ = folder("dest");
    // Machine B: a folder of its own for the machine and for the user.
    const fs::path b = folder("machine-b");
    bEnv_ = {{"PROGRAMDATA", (b / "programdata").string()}, {"XDG_DATA_HOME", (b / "xdg").string()}};
    fs::create_directories(bEnv_["PROGRAMDATA"]);
    fs::create_directories(bEnv_["XDG_DATA_HOME"]);
    const std::string programdata = std::getenv("PROGRAMDATA");
    ::setenv("PROGRAMDATA", bEnv_["PROGRAMDATA"].c_str(), 1);
    dbB_ = std::make_unique<LocalDb>();
    dbB_->db();
    ::setenv("PROGRAMDATA", programdata.c_str(), 1);
    deviceA_ = signInAs(db(), "PC-A");
    deviceB_ = signInAs(*dbB_, "PC-B");
  }
  void TearDown() override {
    for (const Spawned& s : services_) {
      if (::kill(s.pid, 0) == 0) killNow(s);
    }
    dbB_.reset();
    BackendCliTest::TearDown();
  }

  // The machine of `db` signed in with a device of its own; its id.
  std::string signInAs(LocalDb& machine, const std::string& name) {
    BackupApiClientOptions o;
    o.baseUrl = server_->functionsUrl();
    BackupApiClient api(o);
    api.setAuth(session_.accessToken, session_.refreshToken);
    const Json reg = api.registerDevice(DeviceRegistration{
        .name = name, .osVersion = "1", .agentVersion = "1.27.3", .installationId = machine.installation()});
    const std::string id = reg["data"]["device_id"].get<std::string>();
    for (const auto& [key, value] : std::map<std::string, std::string>{
             {"supabase_url", server_->functionsUrl()}, {"supabase_anon_key", kApiKey},
             {"access_token", session_.accessToken}, {"refresh_token", session_.refreshToken},
             {"account_user_id", userId_}, {"device_id", id},
             {"device_key", reg["data"]["device_key"].get<std::string>()}}) {
      machine.saveSetting(key, value);
    }
    return id;
  }

  // A's set `id`, backing up folder `source`, as the account holds it and as
  // B holds it (another device's set there).
  void makeOnA(const std::string& id, const std::string& name, const fs::path& source, const std::string& schedule) {
    BackupSetFields fields{.id = id, .name = name, .includePaths = {source.string()}, .scheduleType = schedule,
                           .destinations = {DestinationConfig(BackupDestination::localPc, dest_.string())},
                           .owningDeviceId = deviceA_};
    const BackupSet set(fields);
    db().saveBackupSet(set);
    server_->query("INSERT INTO backup_sets (id, user_id, row, updated_at) VALUES (?, ?, ?, '2026-01-01T00:00:00Z')",
                   Json::array({id, userId_, backupSetToServerRow(set).dump()}));
    fields.isRemoteMirror = true;
    fields.remoteDirty = false;
    dbB_->saveBackupSet(BackupSet(fields));
  }

  CliRun onB(const std::vector<std::string>& args) { return cli(args, "", bEnv_); }

  std::size_t pointsOf(const std::string& setId) {
    const fs::path folder = dest_ / "users" / userId_ / "sets" / setId / "manifests";
    std::size_t n = 0;
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".json" ? 1 : 0;
    return n;
  }

  std::string logsOfA() {
    std::string all;
    const fs::path logs = scratch() / "programdata" / "Corvane" / "logs";
    if (!fs::exists(logs)) return all;
    for (const auto& e : fs::recursive_directory_iterator(logs))
      if (e.is_regular_file()) all += readFile(e.path());
    return all;
  }

  fs::path dest_;
  std::map<std::string, std::string> bEnv_;
  std::unique_ptr<LocalDb> dbB_;
  std::string deviceA_, deviceB_;
  std::vector<Spawned> services_;
};

TEST_F(SetTakeOverE2eTest, TheMachineThatGaveTheSetUpStoresNothingMoreIntoItOnAnyRoad) {
  const fs::path docs = folder("docs"), mail = folder("mail");
  writeFile(docs / "a.txt", "alpha from A");
  writeFile(mail / "m.txt", "mail from A");
  makeOnA("docs", "Docs", docs, "manual");
  makeOnA("mail", "Mail", mail, "hourly");
  for (const char* name : {"Docs", "Mail"}) {
    const CliRun run = cli({"backup", "start", name});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  }
  ASSERT_EQ(pointsOf("docs"), 1u);
  ASSERT_EQ(pointsOf("mail"), 1u);

  // B takes both over; the record of the new owner lies where they store.
  for (const char* name : {"Docs", "Mail"}) {
    const CliRun run = onB({"sets", "take-over", name, "--confirm"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  }
  for (const char* id : {"docs", "mail"}) {
    const std::string record = readFile(dest_ / ownerRecordKey(userId_, id));
    EXPECT_NE(record.find(*dbB_->installation()), std::string::npos) << record;
    EXPECT_NE(record.find("PC-B"), std::string::npos) << record;
  }
  writeFile(docs / "a.txt", "alpha from B");
  CliRun run = onB({"backup", "start", "Docs"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_EQ(pointsOf("docs"), 2u);

  // A, never told by the account, backs its own files up: refused, nothing stored.
  writeFile(docs / "a.txt", "alpha from A, later");
  run = cli({"backup", "start", "Docs"});
  EXPECT_NE(run.exitCode, 0) << run.out << run.err;
  const std::string said = run.out + run.err;
  EXPECT_NE(said.find("\"Docs\" was taken over by PC-B on "), std::string::npos) << said;
  EXPECT_NE(said.find("nothing was stored"), std::string::npos) << said;
  EXPECT_EQ(pointsOf("docs"), 2u);
  const BackupSet docsOnA = *db().getBackupSet("docs");
  EXPECT_TRUE(docsOnA.ownedByAnotherDevice());
  EXPECT_TRUE(docsOnA.takenOverFromHereAt());
  EXPECT_EQ(docsOnA.owningDeviceId(), deviceB_);
  // From then on it is another device's set on A.
  run = cli({"backup", "start", "Docs"});
  EXPECT_NE(run.exitCode, 0);
  EXPECT_EQ(pointsOf("docs"), 2u);

  // B's restore gives B's files.
  const fs::path out = scratch() / "restored";
  run = onB({"restore", "run", "Docs", "--output", out.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  bool found = false;
  for (const auto& [path, content] : filesBelow(out)) {
    if (fs::path(path).filename() != "a.txt") continue;
    found = true;
    EXPECT_EQ(content, "alpha from B") << path;
  }
  EXPECT_TRUE(found) << run.out;

  // A's background runner with Mail due: refused the same way, said in its
  // log, Mail another device's here; at its next due slot skipped, with why.
  const auto makeMailDue = [&] {
    db().saveBackupSet(db().getBackupSet("mail")->copyWith(
        {.lastRun = IsoTime::local(std::chrono::system_clock::now() - std::chrono::hours(2))}));
  };
  makeMailDue();
  writeFile(mail / "m.txt", "mail from A, later");
  Spawned service = spawnCli({"--service"}, scratch() / "procs", "service", {{"CORVANE_SERVICE_PASS_MS", "200"}});
  services_.push_back(service);
  const auto logged = [&](const std::string& text) {
    return waitFor([&] { return (logsOfA() + service.output()).find(text) != std::string::npos; },
                   std::chrono::seconds(60));
  };
  EXPECT_TRUE(logged("\"Mail\" was taken over by PC-B on ")) << logsOfA() << service.output();
  EXPECT_TRUE(waitFor([&] { return db().getBackupSet("mail")->ownedByAnotherDevice(); }, std::chrono::seconds(30)));
  // The refused run writes the set's last run after it marks the set, so a
  // slot made due at once can be overwritten by that write (a loaded machine
  // shows it): the set is made due again until the runner skips it.
  EXPECT_TRUE(waitFor(
      [&] {
        const auto lastRun = db().getBackupSet("mail")->lastRun();
        if (!lastRun || lastRun->time > std::chrono::system_clock::now() - std::chrono::hours(1)) {
          makeMailDue();
        }
        return (logsOfA() + service.output()).find("Skip Mail (hourly:") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << logsOfA() << service.output();
  stopService(service);
  EXPECT_EQ(waitExit(service), 0);
  const std::string log = logsOfA() + service.output();
  EXPECT_NE(log.find("it was taken over by device " + deviceB_), std::string::npos) << log;
  EXPECT_EQ(pointsOf("mail"), 1u);
  EXPECT_TRUE(db().getBackupSet("mail")->takenOverFromHereAt());
}

}  // namespace
}  // namespace corvane::clitest
