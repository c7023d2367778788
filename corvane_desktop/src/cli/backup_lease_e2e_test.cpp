// One run of a set at a time on the machine, across processes: two
// `backup start` of one set at once (one runs, the other is refused), and a
// run killed with -9 (the next run takes the set over at once and its chunk
// cleanup is not held off by the dead run's store lock, and the dead run's
// job row is ended as interrupted).
#include <random>

#include "platform/process_liveness.h"

#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {
namespace {

class BackupLeaseE2eTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    source_ = folder("source");
    dest_ = folder("dest");
    // Incompressible content, so the set's upload limit paces the run for
    // a few seconds.
    std::mt19937 random(7);
    for (int f = 0; f < 3; ++f) {
      std::string bytes(256 * 1024, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      writeFile(source_ / ("data-" + std::to_string(f) + ".bin"), bytes);
    }
    writeFile(source_ / "notes.txt", "plain notes");
    db().saveBackupSet(BackupSet({.id = "set-1", .name = "Docs", .includePaths = {source_.string()},
                                  .destinations = {DestinationConfig(BackupDestination::localPc, dest_.string())},
                                  .bandwidthLimitKbps = 1600}));
  }

  bool leaseHeld() { return !db().db().query("SELECT 1 FROM scheduler_locks WHERE schedule_key = 'active-run'").empty(); }
  // The lock objects of the set (a write cut short by the kill may leave a
  // temporary beside them, which no listing sees).
  std::vector<std::string> storeLocks() {
    std::vector<std::string> out;
    const fs::path locks = dest_ / "users" / "local-user" / "sets" / "set-1" / "locks";
    if (!fs::exists(locks)) return out;
    for (const auto& e : fs::directory_iterator(locks)) {
      const std::string name = e.path().filename().string();
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) out.push_back(name);
    }
    return out;
  }
  std::map<std::string, std::string> filesBelow(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out[e.path().lexically_relative(root).generic_string()] = readFile(e.path());
    return out;
  }
  void expectRestoresByteIdentical() {
    const fs::path out = scratch() / "restored";
    CliRun run = cli({"restore", "run", "Docs", "--output", out.string()});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(filesBelow(out / source_.filename()), filesBelow(source_));
  }

  fs::path source_, dest_;
};

TEST_F(BackupLeaseE2eTest, TwoProcessesStartingOneSetAtOnceRunItOnce) {
  const fs::path procs = scratch() / "procs";
  Spawned a = spawnCli({"backup", "start", "Docs"}, procs, "a");
  Spawned b = spawnCli({"backup", "start", "Docs"}, procs, "b");
  const int codeA = waitExit(a), codeB = waitExit(b);
  const std::string outA = a.output(), outB = b.output();
  ASSERT_TRUE((codeA == 0 && codeB == 1) || (codeA == 1 && codeB == 0)) << codeA << "\n" << outA << "\n---\n" << codeB
                                                                        << "\n" << outB;
  const std::string& refused = codeA == 1 ? outA : outB;
  const std::string& ran = codeA == 0 ? outA : outB;
  EXPECT_NE(refused.find("error: Backup set \"Docs\" is already running in another process"), std::string::npos)
      << refused;
  EXPECT_NE(ran.find("✓ Backup complete in "), std::string::npos) << ran;
  EXPECT_FALSE(leaseHeld());
  EXPECT_TRUE(storeLocks().empty());
  expectRestoresByteIdentical();
}

TEST_F(BackupLeaseE2eTest, AfterARunKilledWithMinus9TheNextRunTakesOverAndCleansUpAtOnce) {
  Spawned a = spawnCli({"backup", "start", "Docs"}, scratch() / "procs", "killed");
  // Killed while it uploads: it holds the run lease and its store lock.
  ASSERT_TRUE(waitFor([&] { return leaseHeld() && !storeLocks().empty(); }, std::chrono::seconds(30)))
      << a.output();
  killNow(a);
  ASSERT_TRUE(leaseHeld());
  ASSERT_EQ(storeLocks().size(), 1u);
  std::vector<BackupJob> jobs = db().getBackupJobs(10);
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(jobs.front().status(), "running");
  const std::string killedJob = jobs.front().id();

  // The next run, unthrottled, at once.
  BackupSet set = db().getBackupSets().front();
  db().saveBackupSet(set.copyWith({.clearBandwidthLimitKbps = true}));
  CliRun run = cli({"backup", "start", "Docs"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  for (const std::string& line : lines(run.out)) {
    EXPECT_EQ(line.find("chunk-gc:"), std::string::npos) << "the cleanup was held off: " << line;
  }
  // The sweep ran: it removed the dead run's lock on its way.
  EXPECT_TRUE(storeLocks().empty()) << run.out << run.err;
  EXPECT_FALSE(leaseHeld());
  EXPECT_NE(run.err.find("RunLease: taking over the run lease of set set-1 from cli-"), std::string::npos) << run.err;
  // Taking the dead run's lease ended its row: it does not stay "running".
  jobs = db().getBackupJobs(10);
  ASSERT_EQ(jobs.size(), 2u);
  for (const BackupJob& job : jobs) {
    if (job.id() == killedJob) {
      EXPECT_EQ(job.status(), "failed");
      EXPECT_EQ(job.errorMessage(), std::optional<std::string>("interrupted: its process ended"));
    } else {
      EXPECT_EQ(job.status(), "completed");
    }
  }
  expectRestoresByteIdentical();
}

// After a crash the dead run's pid may belong to another process (a daemon
// started since, the same pid after a reboot): a lease and a store lock that
// name a live pid but another process start are the dead run's, and the next
// run takes the set over at once and cleans up.
TEST_F(BackupLeaseE2eTest, ALeaseWhosePidAnotherProcessTookDoesNotBlockTheSet) {
  Spawned a = spawnCli({"backup", "start", "Docs"}, scratch() / "procs", "killed");
  ASSERT_TRUE(waitFor([&] { return leaseHeld() && !storeLocks().empty(); }, std::chrono::seconds(30)))
      << a.output();
  killNow(a);
  Spawned unrelated = spawnProgram("/bin/sleep", {"120"}, scratch() / "procs", "unrelated");
  ASSERT_TRUE(waitFor([&] { return processIsAlive(unrelated.pid); }, std::chrono::seconds(10)));
  const std::string newPid = std::to_string(unrelated.pid);

  // The rows keep the dead run's process start; only the pid is the other's.
  const std::string holder = db().db().query("SELECT locked_by FROM scheduler_locks")[0]["locked_by"];
  ASSERT_NE(holder.find('@'), std::string::npos) << "no process start recorded: " << holder;
  const std::string reused = holder.substr(0, holder.rfind('-') + 1) + newPid;
  db().db().execute("UPDATE scheduler_locks SET locked_by = ? WHERE schedule_key = 'active-run'", {reused});
  ASSERT_EQ(storeLocks().size(), 1u);
  const fs::path lockFile = dest_ / "users" / "local-user" / "sets" / "set-1" / "locks" / storeLocks().front();
  Json lock = Json::parse(readFile(lockFile));
  ASSERT_TRUE(lock.contains("start")) << lock.dump();
  lock["pid"] = unrelated.pid;
  writeFile(lockFile, lock.dump());

  BackupSet set = db().getBackupSets().front();
  db().saveBackupSet(set.copyWith({.clearBandwidthLimitKbps = true}));
  CliRun run = cli({"backup", "start", "Docs"});
  EXPECT_TRUE(processIsAlive(unrelated.pid));
  killNow(unrelated);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("✓ Backup complete in "), std::string::npos) << run.out;
  const std::string takeOver = "RunLease: taking over the run lease of set set-1 from cli-" + newPid;
  EXPECT_NE(run.err.find(takeOver + " (its process is gone)"), std::string::npos)
      << run.err;
  for (const std::string& line : lines(run.out)) {
    EXPECT_EQ(line.find("chunk-gc:"), std::string::npos) << "the cleanup was held off: " << line;
  }
  EXPECT_TRUE(storeLocks().empty()) << run.out << run.err;
  EXPECT_FALSE(leaseHeld());
  for (const BackupJob& job : db().getBackupJobs(10)) EXPECT_NE(job.status(), "running") << job.id();
  expectRestoresByteIdentical();
}

// The set's lease taken from a live run (another machine's process, a
// database edited by hand): the run does not end with "✓ Backup complete".
TEST_F(BackupLeaseE2eTest, ARunWhoseLeaseWasTakenOverDoesNotSayComplete) {
  Spawned a = spawnCli({"backup", "start", "Docs"}, scratch() / "procs", "taken");
  ASSERT_TRUE(waitFor([&] { return leaseHeld() && !storeLocks().empty(); }, std::chrono::seconds(30))) << a.output();
  const std::string other = "cli-" + std::to_string(::getpid());
  db().db().execute("UPDATE scheduler_locks SET locked_by = ? WHERE schedule_key = 'active-run'", {other});
  EXPECT_EQ(waitExit(a), 1) << a.output();
  const std::string out = a.output();
  EXPECT_EQ(out.find("✓ Backup complete"), std::string::npos) << out;
  EXPECT_NE(out.find("the run lease of this set was taken over by " + other + " while this run ran"),
            std::string::npos)
      << out;
  // The other holder's row is left to it.
  EXPECT_TRUE(leaseHeld());
}

}  // namespace
}  // namespace corvane::clitest
