// A set owned by another device (a mirror that set sync pulled) never runs
// on this machine, whichever road asks for it: the window's scheduler and
// its Run now (AppState::runBackup), the background runner's due pass and
// its run_backup command, and `backup start`. A mirror keeps its owner's
// enabled flag and schedule, so a road that ran it would back this machine's
// folders up under the owner's set and prune the owner's restore points.
// Each road is asked to run a mirror and this device's own set beside it:
// the own set runs, the mirror leaves no job row, no claim and no last run.
// Whose a set is follows where it was made, on every road, never the device
// ids: a set made here still runs under an owner id this machine no longer
// holds (a new sign-in, a device removed at the account), and a set pulled
// from the account never runs here, whether it names another device, no
// device, or this machine's own device id (two machines the account once
// gave one id).
#include "services/app_state/app_state_test_fixture.h"
#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {
namespace {

using corvane::testing::AppStateTest;

constexpr const char* kOtherOwner = "0a1b2c3d-0000-4000-8000-0000000000ff";
// A device id this machine held before its last sign-in.
constexpr const char* kEarlierId = "0e0e0e0e-0000-4000-8000-0000000000ee";

std::string ownedElsewhere(const std::string& name) {
  return "\"" + name + "\" is owned by another device — run it there.";
}

class RemoteMirrorE2eTest : public AppStateTest {
 protected:
  void SetUp() override {
    AppStateTest::SetUp();
    ::unsetenv("DEBUG");
    // The real processes' reports go to a closed port on loopback and fail at once.
    db_.saveSetting("supabase_url", "http://127.0.0.1:1/functions/v1");
    source_ = folder("source");
    writeFile(fs::path(source_) / "a.txt", "alpha");
  }
  void TearDown() override {
    for (const Spawned& s : services_) {
      if (::kill(s.pid, 0) == 0) killNow(s);
    }
    AppStateTest::TearDown();
  }

  // The window's state, signed in with its device registered: initialize
  // starts its scheduler, whose first pass runs at once.
  AppState& window() {
    if (!state_) {
      signIn();
      state().initialize();
      loop_.runUntilIdle();
    }
    return *state_;
  }

  // A background runner that makes passes until `done`, then stops.
  void serviceUntil(const std::function<bool()>& done, const std::string& name) {
    Spawned s = spawnCli({"--service"}, scratch() / "procs", name, {{"CORVANE_SERVICE_PASS_MS", "200"}});
    services_.push_back(s);
    EXPECT_TRUE(waitFor(done, std::chrono::seconds(60))) << s.output();
    // One more whole pass, so a mirror had every chance to be run.
    const std::int64_t ping = queue("ping", std::nullopt);
    EXPECT_TRUE(waitFor([&] { return processed(ping); }, std::chrono::seconds(60))) << s.output();
    ::kill(s.pid, SIGINT);
    EXPECT_EQ(waitExit(s), 0) << s.output();
  }

  std::int64_t queue(const std::string& command, const std::optional<std::string>& payload) {
    db_.db().execute("INSERT INTO service_commands (command, payload) VALUES (?, ?)",
                     {command, payload ? Json(*payload) : Json()});
    return db_.db().query("SELECT MAX(id) AS id FROM service_commands")[0]["id"].get<std::int64_t>();
  }
  Json command(std::int64_t id) {
    return db_.db().query("SELECT status, result FROM service_commands WHERE id = ?", {id})[0];
  }
  bool processed(std::int64_t id) {
    const std::string status = command(id).value("status", "");
    return status == "done" || status == "failed";
  }

  std::size_t jobsOf(const std::string& setId) {
    std::size_t n = 0;
    for (const BackupJob& j : db_.getBackupJobs(500)) n += j.backupSetId() == setId ? 1 : 0;
    return n;
  }
  std::size_t claimsOf(const std::string& setId) {
    return db_.db().query("SELECT 1 FROM scheduler_locks WHERE backup_set_id = ?", {setId}).size();
  }
  bool hasLastRun(const std::string& setId) {
    const std::optional<BackupSet> set = db_.getBackupSet(setId);
    return set && set->lastRun().has_value();
  }

  std::string source_;
  std::vector<Spawned> services_;
};

// What a road answered for each of the two sets it was asked to run.
struct RoadAnswers {
  std::string own;     // "" when it ran without a word against it
  std::string mirror;  // the refusal, "" for a road that passes it over
};

TEST_F(RemoteMirrorE2eTest, NoRoadRunsAMirrorAndEachRunsTheOwnSetBesideIt) {
  struct Road {
    std::string name;
    std::string schedule;  // of both sets: the scheduler roads need them due
    std::function<RoadAnswers(const BackupSet& own, const BackupSet& mirror)> run;
    bool mirrorRefusedWithText;  // false: passed over in silence
    // The mirror's owner: another device's id, none (a set another machine
    // sent before it knew its id) or this machine's own device id.
    std::optional<std::string> mirrorOwner = std::string(kOtherOwner);
  };
  const std::vector<Road> roads = {
      {"window scheduler", "hourly",
       [&](const BackupSet&, const BackupSet&) {
         EXPECT_EQ(state_, nullptr) << "the scheduler's road must make the window's first pass";
         window();
         return RoadAnswers{};
       },
       false},
      {"window run now", "manual",
       [&](const BackupSet& own, const BackupSet& mirror) {
         auto runNow = [&](const BackupSet& set) {
           std::optional<std::string> answer;
           window().runBackup(set, [&](std::exception_ptr e) { answer = corvane::testing::errorMessage(e); });
           loop_.runUntilIdle();
           EXPECT_TRUE(answer.has_value()) << set.name() << ": the start was never answered";
           return answer.value_or("no answer");
         };
         return RoadAnswers{runNow(own), runNow(mirror)};
       },
       true},
      {"runner run_backup", "manual",
       [&](const BackupSet& own, const BackupSet& mirror) {
         const std::int64_t ownCommand = queue("run_backup", Json{{"set_id", own.id()}}.dump());
         const std::int64_t mirrorCommand = queue("run_backup", Json{{"set_id", mirror.id()}}.dump());
         serviceUntil([&] { return processed(ownCommand) && processed(mirrorCommand); }, "commands");
         const Json ownRow = command(ownCommand), mirrorRow = command(mirrorCommand);
         EXPECT_EQ(ownRow["status"], "done") << ownRow.dump();
         EXPECT_EQ(mirrorRow["status"], "failed") << mirrorRow.dump();
         return RoadAnswers{ownRow["status"] == "done" ? "" : ownRow.dump(), mirrorRow.value("result", "")};
       },
       true, std::string(corvane::testing::kDeviceId)},
      {"runner due pass", "hourly",
       [&](const BackupSet& own, const BackupSet&) {
         serviceUntil([&] { return hasLastRun(own.id()); }, "due");
         return RoadAnswers{};
       },
       false, std::nullopt},
      {"backup start", "manual",
       [&](const BackupSet& own, const BackupSet& mirror) {
         const CliRun ownRun = runProgram(executable(), {"backup", "start", own.name()}, scratch());
         EXPECT_EQ(ownRun.exitCode, 0) << ownRun.out << ownRun.err;
         const CliRun mirrorRun = runProgram(executable(), {"backup", "start", mirror.name()}, scratch());
         EXPECT_EQ(mirrorRun.exitCode, 1) << mirrorRun.out << mirrorRun.err;
         // Refused before anything else is printed.
         EXPECT_EQ(mirrorRun.out.find("Starting backup"), std::string::npos) << mirrorRun.out;
         const std::string prefix = "error: ";
         const std::string text = mirrorRun.out.rfind(prefix, 0) == 0 ? mirrorRun.out.substr(prefix.size()) : mirrorRun.out;
         return RoadAnswers{ownRun.exitCode == 0 ? "" : ownRun.out, text.substr(0, text.find_last_not_of('\n') + 1)};
       },
       true, std::string(corvane::testing::kDeviceId)},
  };
  // This machine is registered under an id its own sets do not carry.
  db_.saveSetting("device_id", corvane::testing::kDeviceId);

  int n = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string tag = std::to_string(++n);
    const std::vector<DestinationConfig> dest = {DestinationConfig(BackupDestination::localPc, folder("dest-" + tag))};
    // This machine's own set, made under the device id it held before.
    const BackupSet own = saveSet("own-" + tag, "Mine " + tag,
                                  {.includePaths = {source_}, .scheduleType = road.schedule, .destinations = dest,
                                   .owningDeviceId = std::string(kEarlierId)});
    const BackupSet mirror =
        saveSet("mirror-" + tag, "Theirs " + tag,
                {.includePaths = {source_}, .scheduleType = road.schedule, .destinations = dest,
                 .owningDeviceId = road.mirrorOwner, .isRemoteMirror = true, .remoteDirty = false});

    const RoadAnswers answers = road.run(own, mirror);
    EXPECT_EQ(answers.own, "");
    EXPECT_TRUE(hasLastRun(own.id()));
    EXPECT_EQ(answers.mirror, road.mirrorRefusedWithText ? ownedElsewhere(mirror.name()) : "");
    EXPECT_EQ(jobsOf(mirror.id()), 0u);
    EXPECT_EQ(claimsOf(mirror.id()), 0u);
    EXPECT_FALSE(hasLastRun(mirror.id()));

    // The next road starts from its own two sets.
    db_.deleteBackupSet(own.id());
    db_.deleteBackupSet(mirror.id());
  }
}

}  // namespace
}  // namespace corvane::clitest
