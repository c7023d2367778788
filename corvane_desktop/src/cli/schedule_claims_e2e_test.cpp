// The background runner ("--service") as a real process against schedule
// claims whose holder is gone: a window that claimed the slot and went away
// (its start failed, and so did giving the claim back), and a runner killed
// in the middle of the slot's run. Either way the set runs in its slot, and
// its points restore byte for byte.
#include <sys/wait.h>

#include "platform/installation_id.h"
#include "services/scheduling/due_rule.h"
#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {
namespace {

class ScheduleClaimsE2eTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    source_ = folder("source");
    dest_ = folder("dest");
    for (int f = 0; f < 3; ++f) writeFile(source_ / ("data-" + std::to_string(f) + ".bin"), randomBytes(256 * 1024, 3 + f));
    writeFile(source_ / "notes.txt", "plain notes");
  }
  void TearDown() override {
    for (const Spawned& s : services_) {
      if (::kill(s.pid, 0) == 0) killNow(s);
    }
    CliTest::TearDown();
  }

  // Daily at midnight and never run: due now, in today's slot.
  BackupSet saveDailySet(std::optional<std::int64_t> bandwidthLimitKbps = std::nullopt) {
    BackupSet set({.id = "set-1",
                   .name = "Docs",
                   .includePaths = {source_.string()},
                   .scheduleType = "daily",
                   .scheduleTime = "00:00",
                   .destinations = {DestinationConfig(BackupDestination::localPc, dest_.string())},
                   .bandwidthLimitKbps = bandwidthLimitKbps});
    db().saveBackupSet(set);
    return set;
  }
  Spawned startService(const std::string& name) {
    Spawned s = spawnCli({"--service"}, scratch() / "procs", name, {{"CORVANE_SERVICE_PASS_MS", "200"}});
    services_.push_back(s);
    return s;
  }
  std::vector<BackupJob> jobs() { return db().getBackupJobs(50); }
  int completedJobs() {
    int n = 0;
    for (const BackupJob& j : jobs()) n += j.status() == "completed";
    return n;
  }
  std::string logText() {
    std::string all;
    const fs::path logs = scratch() / "programdata" / "Corvane" / "logs";
    if (!fs::exists(logs)) return all;
    for (const auto& e : fs::directory_iterator(logs)) all += readFile(e.path());
    return all;
  }
  // The pid of a process of this machine that has ended.
  static pid_t deadPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }
  void expectTheNewestPointRestores() {
    const fs::path out = scratch() / "restored";
    const CliRun run = cli({"restore", "run", "Docs", "--output", out.string()});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(filesBelow(out / source_.filename()), filesBelow(source_));
  }

  fs::path source_, dest_;
  std::vector<Spawned> services_;
};

// A window claimed today's slot and went away without running it (its start
// failed and giving the claim back failed too), as this version's window
// names its claims and as older windows did: the runner takes the claim of
// the gone holder over and runs the set in the slot.
TEST_F(ScheduleClaimsE2eTest, AClaimOfAGoneWindowFreesItsSlot) {
  struct Case {
    const char* name;
    std::string holder;
  };
  ProcessHolder window = thisProcessHolder();  // this machine folder's installation
  window.pid = deadPid();
  window.start += 1;
  const pid_t older = deadPid();
  for (const Case& c : {Case{"a window of this version", "gui@" + holderTag(window) + "-" + std::to_string(window.pid)},
                        Case{"an older window", "gui-" + std::to_string(older)}}) {
    SCOPED_TRACE(c.name);
    db().db().execute("DELETE FROM backup_sets");
    db().db().execute("DELETE FROM backup_jobs");
    db().db().execute("DELETE FROM scheduler_locks");
    const BackupSet set = saveDailySet();
    const std::string key = scheduleKeyFor(set, std::chrono::system_clock::now());
    ASSERT_TRUE(db().tryAcquireScheduleLock(set.id(), c.holder, key));

    Spawned service = startService(std::string("service-") + (c.holder.find('@') != std::string::npos ? "a" : "b"));
    ASSERT_TRUE(waitFor([&] { return completedJobs() == 1; }, std::chrono::seconds(60)))
        << service.output() << logText();
    stopService(service);
    EXPECT_EQ(waitExit(service), 0);
    const std::string log = logText();
    const std::string shown = "gui-" + c.holder.substr(c.holder.rfind('-') + 1);
    EXPECT_NE(log.find("taking over the claim of Docs (" + key + ") from " + shown + " (its process is gone)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Skip Docs: GUI already claimed"), std::string::npos) << log;
    const auto claims = db().db().query("SELECT locked_by FROM scheduler_locks WHERE schedule_key = ?", {key});
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0]["locked_by"].get<std::string>().rfind("service@", 0), 0u) << claims[0].dump();
    expectTheNewestPointRestores();
    std::filesystem::remove_all(scratch() / "restored");
    std::filesystem::remove_all(scratch() / "programdata" / "Corvane" / "logs");
  }
}

// A runner killed with -9 in the middle of a scheduled run (a crash, the
// power gone): the next runner ends the dead run's job row, takes over its
// claim and runs the set in the same slot.
TEST_F(ScheduleClaimsE2eTest, ARunnerKilledMidRunLeavesNoSlotBlocked) {
  // Paced by its upload limit: the run lasts a few seconds.
  const BackupSet set = saveDailySet(1600);
  const std::string key = scheduleKeyFor(set, std::chrono::system_clock::now());
  Spawned first = startService("first");
  ASSERT_TRUE(waitFor(
      [&] {
        const std::vector<BackupJob> all = jobs();
        return all.size() == 1 && all.front().status() == "running";
      },
      std::chrono::seconds(60)))
      << first.output() << logText();
  killNow(first);
  ASSERT_EQ(db().db().query("SELECT 1 FROM scheduler_locks WHERE schedule_key = ?", {key}).size(), 1u);

  BackupSet unpaced = db().getBackupSets().front();
  db().saveBackupSet(unpaced.copyWith({.clearBandwidthLimitKbps = true}));
  Spawned second = startService("second");
  ASSERT_TRUE(waitFor([&] { return completedJobs() == 1; }, std::chrono::seconds(60))) << second.output() << logText();
  stopService(second);
  EXPECT_EQ(waitExit(second), 0);

  const std::string log = logText();
  EXPECT_NE(log.find("taking over the claim of Docs (" + key + ") from service-" + std::to_string(first.pid) +
                     " (its process is gone)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Skip Docs: GUI already claimed"), std::string::npos) << log;
  int interrupted = 0;
  for (const BackupJob& j : jobs()) interrupted += j.status() == "failed";
  EXPECT_EQ(interrupted, 1) << "the killed run's row is ended";
  expectTheNewestPointRestores();
}

}  // namespace
}  // namespace corvane::clitest
