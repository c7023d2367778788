// The real executable under a clock shifted with faketime beside processes
// at the machine's clock: a run made while the clock was ahead never stops
// the schedule, and a run of a set started under a clock ahead never takes a
// live run of that set for a dead one. Skipped where faketime is missing.
#include <random>

#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {
namespace {

constexpr const char* kFaketime = "/usr/bin/faketime";

class ShiftedClockE2eTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (!fs::exists(kFaketime)) GTEST_SKIP() << "faketime is not installed";
    source_ = folder("source");
    dest_ = folder("dest");
    writeFile(source_ / "a.txt", "alpha");
    writeFile(source_ / "b.txt", "beta");
  }
  void TearDown() override {
    for (const Spawned& s : spawned_) {
      if (::kill(s.pid, 0) == 0) killNow(s);
    }
    CliTest::TearDown();
  }

  void saveSet(const std::string& id, const std::string& name, BackupSetFields extra = {}) {
    extra.id = id;
    extra.name = name;
    if (extra.includePaths.empty()) extra.includePaths = {source_.string()};
    if (extra.destinations.empty()) extra.destinations = {DestinationConfig(BackupDestination::localPc, dest_.string())};
    db().saveBackupSet(BackupSet(extra));
  }
  // The executable run with its clock `shift` ahead ("+1d", "+40m").
  CliRun shifted(const std::string& shift, const std::vector<std::string>& args) {
    std::vector<std::string> all{"-f", shift, executable().string()};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(kFaketime, all, scratch());
  }
  Spawned spawnShifted(const std::string& shift, const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> all{"-f", shift, executable().string()};
    all.insert(all.end(), args.begin(), args.end());
    Spawned s = spawnProgram(kFaketime, all, scratch() / "procs", name);
    spawned_.push_back(s);
    return s;
  }
  Spawned startService() {
    Spawned s = spawnCli({"--service"}, scratch() / "procs", "service", {{"CORVANE_SERVICE_PASS_MS", "200"}});
    spawned_.push_back(s);
    return s;
  }
  std::vector<BackupJob> jobsOf(const std::string& setId) {
    std::vector<BackupJob> out;
    for (const BackupJob& j : db().getBackupJobs(200))
      if (j.backupSetId() == setId) out.push_back(j);
    return out;
  }
  std::string logText() {
    std::string all;
    const fs::path logs = scratch() / "programdata" / "Corvane" / "logs";
    if (!fs::exists(logs)) return all;
    for (const auto& e : fs::directory_iterator(logs)) all += readFile(e.path());
    return all;
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  fs::path source_, dest_;
  std::vector<Spawned> spawned_;
};

// Runs made by hand a day and ten years ahead: both sets are marked as run
// in the future, and the runner at the machine's clock runs them in the slot
// that is due now, saying once per set why.
TEST_F(ShiftedClockE2eTest, ARunDatedInTheFutureDoesNotStopTheSchedule) {
  saveSet("daily", "Daily", {.scheduleType = "daily", .scheduleTime = "00:00"});
  saveSet("hourly", "Hourly", {.scheduleType = "hourly"});
  for (const auto& [shift, name] : {std::pair<std::string, std::string>{"+1d", "Daily"}, {"+3650d", "Hourly"}}) {
    const CliRun run = shifted(shift, {"backup", "start", name});
    ASSERT_EQ(run.exitCode, 0) << shift << "\n" << run.out << run.err;
  }
  for (const BackupSet& set : db().getBackupSets()) {
    ASSERT_TRUE(set.lastRun()) << set.name();
    ASSERT_GT(set.lastRun()->time, std::chrono::system_clock::now() + std::chrono::hours(20)) << set.name();
  }

  const CliRun schedule = cli({"schedule", "list"});
  ASSERT_EQ(schedule.exitCode, 0) << schedule.err;
  EXPECT_EQ(count(schedule.out, " (future)"), 2u) << schedule.out;
  const Json scheduleJson = parseJson(cli({"schedule", "list", "--json"}).out);
  for (const Json& s : scheduleJson["schedules"]) EXPECT_EQ(s["last_run_in_future"], true) << s.dump();
  const CliRun status = cli({"status"});
  EXPECT_NE(status.out.find(" (future)"), std::string::npos) << status.out;
  EXPECT_EQ(parseJson(cli({"status", "--json"}).out)["last_backup_in_future"], true);

  const Spawned service = startService();
  ASSERT_TRUE(waitFor(
      [&] {
        for (const char* id : {"daily", "hourly"}) {
          const auto jobs = jobsOf(id);
          if (jobs.size() != 2 || jobs.front().status() != "completed" || jobs.back().status() != "completed")
            return false;
        }
        return true;
      },
      std::chrono::seconds(60)))
      << service.output() << logText();
  // Run now, and recorded as run now: nothing is marked any more.
  for (const BackupSet& set : db().getBackupSets()) {
    ASSERT_TRUE(set.lastRun()) << set.name();
    EXPECT_LT(set.lastRun()->time, std::chrono::system_clock::now() + std::chrono::minutes(1)) << set.name();
  }
  EXPECT_EQ(cli({"schedule", "list"}).out.find("(future)"), std::string::npos);
  stopService(service);
  EXPECT_EQ(waitExit(service), 0);

  const std::string log = logText();
  EXPECT_NE(log.find("Scheduled run: Daily (daily:"), std::string::npos) << log;
  EXPECT_NE(log.find("Scheduled run: Hourly (hourly:"), std::string::npos) << log;
  EXPECT_EQ(count(log, "The last run of Daily is dated in the future"), 1u) << log;
  EXPECT_EQ(count(log, "The last run of Hourly is dated in the future"), 1u) << log;
}

// Another machine's profile sharing the destination: the set saved under the
// same id into a database of its own, as a second device of the account
// would pull it. Made in a child process whose machine folders are `root`'s.
void saveSetInProfile(const fs::path& root, const BackupSet& set) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    try {
      ::setenv("PROGRAMDATA", (root / "programdata").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (root / "appdata").c_str(), 1);
      LocalDb other;
      other.saveBackupSet(set);
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second profile's set was not saved";
}

// A live run of a set, and beside it runs of the same set under a clock 40
// minutes ahead: on this machine's profile it is refused (the live run's
// lease is no stale one), and on a second profile sharing the destination
// its clean-up leaves the live run's lock and packs alone. The live run ends
// complete, and every point of the set restores byte for byte.
TEST_F(ShiftedClockE2eTest, ARunUnderAClockFortyMinutesAheadNeverTakesALiveRunForDead) {
  std::map<std::string, std::string> content;
  for (int f = 0; f < 3; ++f) {
    const std::string name = "data-" + std::to_string(f) + ".bin";
    content[name] = randomBytes(256 * 1024, 11 + f);
    writeFile(source_ / name, content[name]);
  }
  saveSet("set-1", "Docs", {.scheduleType = "manual", .bandwidthLimitKbps = 1600});
  const fs::path other = folder("other-machine");
  saveSetInProfile(other, db().getBackupSets().front().copyWith({.clearBandwidthLimitKbps = true}));
  ASSERT_FALSE(HasFatalFailure());

  // A backup of the set to the shared destination from the other machine
  // first, so the live run deduplicates against its packs.
  const std::map<std::string, std::string> otherMachine = {{"PROGRAMDATA", (other / "programdata").string()},
                                                           {"XDG_DATA_HOME", (other / "appdata").string()}};
  CliRun first = runProgram(executable(), {"backup", "start", "Docs"}, scratch(), "", otherMachine);
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  // New content, paced by the set's upload limit: the live run lasts a few seconds.
  const std::string late = randomBytes(1024 * 1024, 29);
  writeFile(source_ / "late.bin", late);

  Spawned live = spawnCli({"backup", "start", "Docs"}, scratch() / "procs", "live");
  spawned_.push_back(live);
  const fs::path locks = dest_ / "users" / "local-user" / "sets" / "set-1" / "locks";
  ASSERT_TRUE(waitFor(
      [&] {
        return !db().db().query("SELECT 1 FROM scheduler_locks WHERE schedule_key = 'active-run'").empty() &&
               fs::exists(locks) && !fs::is_empty(locks);
      },
      std::chrono::seconds(30)))
      << live.output();

  // This machine, 40 minutes ahead: the set is held by a live run.
  const CliRun here = shifted("+40m", {"backup", "start", "Docs"});
  EXPECT_EQ(here.exitCode, 1) << here.out << here.err;
  EXPECT_NE((here.out + here.err).find("Backup set \"Docs\" is already running in another process"),
            std::string::npos)
      << here.out << here.err;
  EXPECT_EQ(here.err.find("taking over the run lease"), std::string::npos) << here.err;

  // The other machine, 40 minutes ahead: it backs up, and its clean-up sees
  // the live run's lock as live.
  std::vector<std::string> args{"-f", "+40m", executable().string(), "backup", "start", "Docs"};
  const CliRun beside = runProgram(kFaketime, args, scratch(), "", otherMachine);
  EXPECT_EQ(beside.exitCode, 0) << beside.out << beside.err;
  EXPECT_EQ((beside.out + beside.err).find("removed stale lock"), std::string::npos) << beside.out << beside.err;
  EXPECT_EQ(beside.out.find("chunk-gc: deleted"), std::string::npos) << beside.out;

  ASSERT_EQ(waitExit(live), 0) << live.output();
  EXPECT_NE(live.output().find("✓ Backup complete"), std::string::npos) << live.output();

  const CliRun listed = cli({"restore", "list", "Docs", "--json"});
  ASSERT_EQ(listed.exitCode, 0) << listed.out << listed.err;
  const Json points = parseJson(listed.out)["manifests"];
  ASSERT_EQ(points.size(), 3u) << listed.out;
  int withLate = 0;
  for (const Json& point : points) {
    const std::string version = std::to_string(point["version_ts"].get<std::int64_t>());
    const fs::path out = scratch() / ("restored-" + version);
    const CliRun run = cli({"restore", "run", "Docs", "--output", out.string(), "--version", version});
    ASSERT_EQ(run.exitCode, 0) << version << "\n" << run.out << run.err;
    const FileMap restored = filesBelow(out / source_.filename());
    for (const auto& [name, bytes] : content) {
      ASSERT_TRUE(restored.count(name)) << version << " lacks " << name;
      EXPECT_TRUE(restored.at(name) == bytes) << version << ": " << name << " differs";
    }
    if (restored.count("late.bin")) {
      ++withLate;
      EXPECT_TRUE(restored.at("late.bin") == late) << version << ": late.bin differs";
    }
  }
  EXPECT_EQ(withLate, 2) << "the live run's point and the one beside it";
}

}  // namespace
}  // namespace corvane::clitest
