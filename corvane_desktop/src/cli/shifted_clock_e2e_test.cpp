// The real executable under a clock shifted with faketime beside processes
// at the machine's clock: a run made while the clock was ahead never stops
// the schedule. (Runs of a shared set under a clock 40 minutes ahead are in
// shared_destination_e2e_test.cpp.) Skipped where faketime is missing.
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

}  // namespace
}  // namespace corvane::clitest
