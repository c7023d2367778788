// The background runner as a real process ("--service") on the machine's
// database: the command queue, due sets, one runner per machine, and a
// graceful stop that lets the running backup finish.
#include <random>

#include "cli/keystore_encryption_test_fixture.h"
#include "cli/service_log.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/orchestration/run_lease.h"
#include "services/protect/machine_protector.h"
#include "services/runtime/clock.h"
#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {
namespace {

class ServiceRunnerE2eTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    source_ = folder("source");
    dest_ = folder("dest");
    writeFile(source_ / "a.txt", "alpha");
    writeFile(source_ / "b.txt", "beta");
  }
  void TearDown() override {
    for (const Spawned& s : services_) {
      if (::kill(s.pid, 0) == 0) killNow(s);
    }
    CliTest::TearDown();
  }

  // The pass period is shortened for the test; `env` adds to the child's.
  Spawned startService(const std::string& name = "service", std::map<std::string, std::string> env = {}) {
    env["CORVANE_SERVICE_PASS_MS"] = "200";
    Spawned s = spawnCli({"--service"}, scratch() / "procs", name, env);
    services_.push_back(s);
    return s;
  }
  // The system account's profile: none of the user's key files.
  std::map<std::string, std::string> systemProfile() {
    const fs::path system = folder("system");
    return {{"XDG_DATA_HOME", system.string()}, {"HOME", system.string()}};
  }
  // Files below the destination's store, by name.
  std::vector<std::string> storedObjects() {
    std::vector<std::string> out;
    const fs::path root = dest_ / "users";
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out.push_back(e.path().lexically_relative(dest_).generic_string());
    return out;
  }
  void saveSet(const std::string& id, const std::string& name, BackupSetFields extra = {}) {
    extra.id = id;
    extra.name = name;
    if (extra.includePaths.empty()) extra.includePaths = {source_.string()};
    if (extra.destinations.empty()) extra.destinations = {DestinationConfig(BackupDestination::localPc, dest_.string())};
    db().saveBackupSet(BackupSet(extra));
  }
  std::int64_t queue(const std::string& command, const std::optional<std::string>& payload = std::nullopt) {
    db().db().execute("INSERT INTO service_commands (command, payload) VALUES (?, ?)",
                      {command, payload ? Json(*payload) : Json()});
    return db().db().query("SELECT MAX(id) AS id FROM service_commands")[0]["id"].get<std::int64_t>();
  }
  Json command(std::int64_t id) {
    return db().db().query("SELECT status, result, processed_at FROM service_commands WHERE id = ?", {id})[0];
  }
  bool processed(std::int64_t id) {
    const std::string status = command(id).value("status", "");
    return status == "done" || status == "failed";
  }
  // Waits for one more whole pass: a ping queued now is answered.
  void awaitPass() { const auto id = queue("ping"); ASSERT_TRUE(waitFor([&] { return processed(id); }, std::chrono::seconds(30))); }
  std::string logText() {
    std::string all;
    const fs::path folder = scratch() / "programdata" / "Corvane" / "logs";
    if (!fs::exists(folder)) return all;
    for (const auto& e : fs::directory_iterator(folder)) all += readFile(e.path());
    return all;
  }
  std::vector<BackupJob> jobsOf(const std::string& setId) {
    std::vector<BackupJob> out;
    for (const BackupJob& j : db().getBackupJobs(200))
      if (j.backupSetId() == setId) out.push_back(j);
    return out;
  }

  fs::path source_, dest_;
  std::vector<Spawned> services_;
};

TEST_F(ServiceRunnerE2eTest, QueuedCommandsEndWithTheirStatusAndResult) {
  saveSet("s-on", "Alpha", {.scheduleType = "manual"});
  saveSet("s-off", "Bravo", {.enabled = false, .scheduleType = "manual"});
  saveSet("s-sql", "Charlie", {.backupType = "tape", .scheduleType = "manual"});
  struct Case {
    std::string command;
    std::optional<std::string> payload;
    std::string status;
    std::string resultStart;
    std::int64_t id = 0;
  };
  std::vector<Case> cases = {
      {"ping", std::nullopt, "done", "pong"},
      {"PING", std::nullopt, "failed", "Unknown command: PING"},
      {"run_backup", std::string("{}"), "failed", "Missing set_id"},
      {"run_backup", std::string("{not json"), "failed", "Missing set_id"},
      {"run_backup", std::string(R"({"set_id":"nope"})"), "failed", "Backup set nope not found"},
      {"run_backup", std::string(R"({"set_id":"s-off"})"), "done", "{\"job_id\":"},
      {"run_backup", std::string(R"({"set_id":"s-sql"})"), "failed", "Job "},
      // Charlie failed: the command says so instead of "ok".
      {"run_all_backups", std::nullopt, "failed", R"({"not_run":[],"failed":[{"set_id":"s-sql")"},
      {"bogus", std::nullopt, "failed", "Unknown command: bogus"},
  };
  for (Case& c : cases) c.id = queue(c.command, c.payload);
  Spawned service = startService();
  ASSERT_TRUE(waitFor([&] { return processed(cases.back().id); }, std::chrono::seconds(60))) << service.output();
  for (const Case& c : cases) {
    const Json row = command(c.id);
    EXPECT_EQ(row["status"], c.status) << c.command << " " << c.payload.value_or("");
    EXPECT_EQ(row.value("result", "").rfind(c.resultStart, 0), 0u) << c.command << ": " << row.dump();
    EXPECT_TRUE(row["processed_at"].is_string());
  }
  const Json all = Json::parse(command(cases[7].id)["result"].get<std::string>());
  ASSERT_EQ(all["failed"].size(), 1u) << all.dump();
  EXPECT_EQ(all["failed"][0]["set_id"], "s-sql");
  EXPECT_EQ(all["failed"][0]["set_name"], "Charlie");
  EXPECT_EQ(all["failed"][0]["status"], "failed");
  EXPECT_EQ(all["failed"][0]["reason"], "No runner for backup type tape");
  EXPECT_EQ(all["not_run"], Json::array());
  // The set of a type without a runner got the no-runner failure, never the file runner.
  const auto sqlJobs = jobsOf("s-sql");
  ASSERT_EQ(sqlJobs.size(), 2u);  // run_backup and run_all_backups
  for (const BackupJob& job : sqlJobs) {
    EXPECT_EQ(job.status(), "failed");
    EXPECT_EQ(job.jobType(), "incremental");
    EXPECT_EQ(job.errorMessage().value_or(""), "No runner for backup type tape");
  }
  EXPECT_EQ(jobsOf("s-off").size(), 1u);
  EXPECT_EQ(jobsOf("s-on").size(), 1u);  // run_all_backups runs the enabled ones only

  ::kill(service.pid, SIGINT);
  EXPECT_EQ(waitExit(service), 0) << service.output();
  const std::string log = logText();
  EXPECT_NE(log.find("] [INFO] Service started (pid=" + std::to_string(service.pid) + ")"), std::string::npos) << log;
  EXPECT_NE(log.find("] [INFO] Processing command #" + std::to_string(cases[0].id) + ": ping"), std::string::npos);
  EXPECT_NE(log.find("] [INFO] Service stopping gracefully"), std::string::npos) << log;
}

// A run this runner could not start says why, in its log and in the command
// rows: a scheduled run of a set another process holds, a run_all_backups
// that skipped it, and a run_backup whose set_id is written as a number.
TEST_F(ServiceRunnerE2eTest, RefusedAndSkippedRunsSayWhyAndANumericSetIdIsThatId) {
  saveSet("held", "B2", {.scheduleType = "hourly"});
  saveSet("42", "Numbered", {.scheduleType = "manual"});
  // Another live process (this test) runs B2.
  const BackupSet held = db().getBackupSets().front();
  ASSERT_EQ(held.id(), "held");
  std::unique_ptr<RunLease> lease =
      RunLease::acquire(db(), held, RunLease::ownerFor("cli"), std::chrono::system_clock::now());
  const std::string refusal = "Backup set \"B2\" is already running in another process";

  const std::int64_t numeric = queue("run_backup", std::string(R"({"set_id":42})"));
  const std::int64_t heldRun = queue("run_backup", std::string(R"({"set_id":"held"})"));
  const std::int64_t all = queue("run_all_backups");
  Spawned service = startService();
  ASSERT_TRUE(waitFor([&] { return processed(all); }, std::chrono::seconds(60))) << service.output();
  ASSERT_TRUE(waitFor([&] { return logText().find("failed to start B2: " + refusal) != std::string::npos; },
                      std::chrono::seconds(30)))
      << logText();

  Json row = command(numeric);
  EXPECT_EQ(row["status"], "done") << row.dump();
  EXPECT_EQ(Json::parse(row["result"].get<std::string>())["status"], "completed") << row.dump();
  EXPECT_FALSE(jobsOf("42").empty());

  row = command(heldRun);
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["result"], refusal);

  row = command(all);
  EXPECT_EQ(row["status"], "failed");
  const Json result = Json::parse(row["result"].get<std::string>());
  EXPECT_EQ(result["not_run"], Json::array({{{"set_id", "held"}, {"set_name", "B2"}, {"reason", refusal}}}))
      << result.dump();
  EXPECT_EQ(result["failed"], Json::array());
  EXPECT_TRUE(jobsOf("held").empty());

  const std::string log = logText();
  EXPECT_NE(log.find("run_backup: B2 did not run: " + refusal), std::string::npos) << log;
  EXPECT_NE(log.find("run_all_backups: B2 did not run: " + refusal), std::string::npos) << log;
  EXPECT_EQ(log.find("the run did not start"), std::string::npos) << log;

  ::kill(service.pid, SIGTERM);
  EXPECT_EQ(waitExit(service), 0);
}

TEST_F(ServiceRunnerE2eTest, DueSetsRunOnceUnderTheServicesClaimAndASecondServiceExits) {
  saveSet("due", "Hourly", {.scheduleType = "hourly"});
  saveSet("paused", "Paused", {.enabled = false, .scheduleType = "hourly",
                               .pausedUntil = IsoTime::local(std::chrono::system_clock::now() - std::chrono::minutes(1))});
  Spawned service = startService();
  ASSERT_TRUE(waitFor([&] { return jobsOf("due").size() == 1 && jobsOf("paused").size() == 1; },
                      std::chrono::seconds(60)))
      << service.output();

  // A second runner on the machine leaves at once.
  Spawned second = startService("second");
  EXPECT_EQ(waitExit(second), 0);
  EXPECT_NE(second.output().find("Another background service is already running on this machine"), std::string::npos)
      << second.output();

  awaitPass();
  awaitPass();
  EXPECT_EQ(jobsOf("due").size(), 1u);
  EXPECT_EQ(jobsOf("due").front().status(), "completed");
  const auto claims = db().db().query("SELECT locked_by, schedule_key FROM scheduler_locks WHERE backup_set_id = 'due'");
  ASSERT_EQ(claims.size(), 1u);
  // The claim names the runner in the one holder form: its role, its
  // process (start, boot, installation) and its pid last.
  const std::string holder = claims[0]["locked_by"];
  EXPECT_EQ(holder.rfind("service@", 0), 0u) << holder;
  EXPECT_EQ(RunLease::shownOwner(holder), "service-" + std::to_string(service.pid));
  EXPECT_EQ(RunLease::ownerPid(holder), service.pid);
  EXPECT_EQ(claims[0]["schedule_key"].get<std::string>().rfind("hourly:", 0), 0u);
  // The ended pause was lifted and the set ran.
  EXPECT_TRUE(db().getBackupSets()[0].enabled() && db().getBackupSets()[1].enabled());
  EXPECT_NE(logText().find("Scheduled run: Hourly (hourly:"), std::string::npos);

  ::kill(service.pid, SIGTERM);
  EXPECT_EQ(waitExit(service), 0);
}

TEST_F(ServiceRunnerE2eTest, AStopDuringABackupLetsItFinish) {
  std::mt19937 random(3);
  std::string bytes(400 * 1024, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  writeFile(source_ / "big.bin", bytes);
  saveSet("slow", "Slow", {.scheduleType = "manual", .bandwidthLimitKbps = 1600});
  const std::int64_t id = queue("run_backup", std::string(R"({"set_id":"slow"})"));
  Spawned service = startService();
  ASSERT_TRUE(waitFor([&] { return !jobsOf("slow").empty() && jobsOf("slow").front().status() == "running"; },
                      std::chrono::seconds(30)))
      << service.output();
  ::kill(service.pid, SIGINT);
  EXPECT_EQ(waitExit(service), 0) << service.output();
  EXPECT_EQ(jobsOf("slow").front().status(), "completed");
  EXPECT_EQ(command(id)["status"], "done");
  EXPECT_NE(logText().find("Service stopping gracefully"), std::string::npos);
}

TEST_F(ServiceRunnerE2eTest, AfterARunnerKilledMidRunItsRowFailsAndTheNextRunAndARestoreSucceed) {
  std::mt19937 random(5);
  std::string bytes(400 * 1024, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  writeFile(source_ / "big.bin", bytes);
  saveSet("slow", "Slow", {.scheduleType = "manual", .bandwidthLimitKbps = 800});
  queue("run_backup", std::string(R"({"set_id":"slow"})"));
  Spawned killed = startService("killed");
  ASSERT_TRUE(waitFor([&] { return !jobsOf("slow").empty() && jobsOf("slow").front().status() == "running"; },
                      std::chrono::seconds(30)))
      << killed.output();
  killNow(killed);

  // The next runner marks the dead run's row and runs the set again, unthrottled.
  db().saveBackupSet(db().getBackupSets().front().copyWith({.clearBandwidthLimitKbps = true}));
  const std::int64_t again = queue("run_backup", std::string(R"({"set_id":"slow"})"));
  Spawned service = startService();
  ASSERT_TRUE(waitFor([&] { return processed(again); }, std::chrono::seconds(60))) << service.output();
  EXPECT_EQ(command(again)["status"], "done") << command(again).dump();
  const auto jobs = jobsOf("slow");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].status(), "failed");
  EXPECT_EQ(jobs[1].errorMessage().value_or(""), "Interrupted: the process running this backup ended");
  EXPECT_EQ(jobs[0].status(), "completed");
  ::kill(service.pid, SIGINT);
  EXPECT_EQ(waitExit(service), 0);

  const fs::path out = scratch() / "restored";
  CliRun run = cli({"restore", "run", "Slow", "--output", out.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(readFile(out / source_.filename() / "big.bin"), bytes);
  EXPECT_EQ(readFile(out / source_.filename() / "a.txt"), "alpha");
}

TEST_F(ServiceRunnerE2eTest, AnEncryptedSetIsBackedUpUnderTheSystemAccountOnlyWithTheKeystore) {
  // The user sets up encryption with "Stay unlocked between sessions" on
  // (the default): the machine keystore and the public parameters are left
  // for the background runner.
  setUpKeystoreEncryption(db(), "correct horse");
  saveSet("enc", "Secret", {.scheduleType = "hourly"});
  Spawned service = startService("service", systemProfile());
  ASSERT_TRUE(waitFor([&] { return !jobsOf("enc").empty() && jobsOf("enc").front().status() != "running"; },
                      std::chrono::seconds(60)))
      << service.output();
  EXPECT_EQ(jobsOf("enc").front().status(), "completed") << jobsOf("enc").front().errorMessage().value_or("");
  ::kill(service.pid, SIGINT);
  EXPECT_EQ(waitExit(service), 0);
  std::string manifest;
  for (const std::string& name : storedObjects())
    if (name.find("/manifests/") != std::string::npos) manifest = readFile(dest_ / name);
  EXPECT_NE(manifest.find("\"encryption_version\""), std::string::npos) << manifest.substr(0, 200);
  // The user's own restore reads it back.
  const fs::path out = scratch() / "restored";
  CliRun run = cli({"restore", "run", "Secret", "--output", out.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(readFile(out / source_.filename() / "a.txt"), "alpha");
  EXPECT_EQ(readFile(out / source_.filename() / "b.txt"), "beta");
}

TEST_F(ServiceRunnerE2eTest, WithoutTheKeystoreAnEncryptedSetFailsAfterTheGraceAndNothingIsStored) {
  {
    EncryptionAuditService audit(db());
    LocalMachineProtector protector;
    EncryptionKeyService::Options options;
    options.setupParams = [](Bytes salt) {
      KdfParams p = KdfParams::owasp2024Default(std::move(salt));
      p.memoryKib = 8;
      p.iterations = 1;
      return p;
    };
    EncryptionKeyService keys(db(), audit, protector, options);
    keys.setPassphrase("correct horse");
    keys.setBackgroundRotationAllowed(false);  // the switch off: the keystore is wiped
  }
  saveSet("enc", "Secret", {.scheduleType = "hourly"});
  auto env = systemProfile();
  env["CORVANE_SERVICE_LOCKED_GRACE_MS"] = "1500";
  Spawned service = startService("service", env);
  ASSERT_TRUE(waitFor([&] { return !jobsOf("enc").empty() && jobsOf("enc").front().status() != "running"; },
                      std::chrono::seconds(60)))
      << service.output();
  const BackupJob job = jobsOf("enc").front();
  EXPECT_EQ(job.status(), "failed");
  EXPECT_NE(job.errorMessage().value_or("").find("Backup encryption is locked for the background service. Turn on "
                                                 "\"Stay unlocked between sessions\" or run this backup from the window."),
            std::string::npos)
      << job.errorMessage().value_or("");
  EXPECT_NE(logText().find("Skip Secret for now: encryption is locked for the background service"), std::string::npos);
  ::kill(service.pid, SIGINT);
  EXPECT_EQ(waitExit(service), 0);
  EXPECT_TRUE(storedObjects().empty()) << storedObjects().front();
}

// A command an earlier runner left "running" (it was killed) is marked
// failed by the next runner even when that runner's first sweep met a
// database another process held locked: the sweep is tried again on the
// passes after, and the queue waits for it.
TEST_F(ServiceRunnerE2eTest, ACommandLeftRunningIsMarkedFailedOnceALockedDatabaseIsFree) {
  const std::int64_t left = queue("ping");
  db().db().execute("UPDATE service_commands SET status = 'running' WHERE id = ?", {left});
  // Held past the runner's wait for a lock, shortened for the test.
  db().db().execute("BEGIN IMMEDIATE");
  Spawned service = startService("service", {{"CORVANE_SERVICE_BUSY_MS", "200"}});
  const bool sweepFailed = waitFor(
      [&] {
        return logText().find("Could not mark interrupted commands (tried again on the next pass): ") !=
               std::string::npos;
      },
      std::chrono::seconds(30));
  db().db().execute("COMMIT");
  ASSERT_TRUE(sweepFailed) << logText() << service.output();
  const std::int64_t next = queue("ping");
  ASSERT_TRUE(waitFor([&] { return processed(next); }, std::chrono::seconds(30))) << logText();
  const Json row = command(left);
  EXPECT_EQ(row["status"], "failed") << row.dump();
  EXPECT_EQ(row["result"], "Interrupted: the background service stopped while running it");
  EXPECT_NE(logText().find("] [INFO] Marked 1 interrupted command(s) failed"), std::string::npos) << logText();
  stopService(service);
  EXPECT_EQ(waitExit(service), 0) << service.output();
}

// ---- A database replaced under the runner

class ServiceRunnerReplacedDatabaseTest : public ServiceRunnerE2eTest {
 protected:
  static std::string dbPath() { return LocalDb::resolveDbPath().string(); }
  static void removeWalAndShm() {
    fs::remove(dbPath() + "-wal");
    fs::remove(dbPath() + "-shm");
  }
  // A run of `setId` queued into the new file is carried out by the runner,
  // which logs its reopen; the command and its job are still in the file
  // after the runner stopped.
  void expectQueuedRunCarriedOut(const Spawned& service, const std::string& setId) {
    const std::int64_t id = queue("run_backup", Json{{"set_id", setId}}.dump());
    ASSERT_TRUE(waitFor([&] { return processed(id); }, std::chrono::seconds(20))) << service.output() << logText();
    EXPECT_EQ(command(id)["status"], "done") << command(id).dump();
    stopService(service);
    EXPECT_EQ(waitExit(service), 0) << service.output();
    const Json row = command(id);
    EXPECT_EQ(row["status"], "done") << row.dump();
    ASSERT_EQ(jobsOf(setId).size(), 1u);
    EXPECT_EQ(jobsOf(setId).front().status(), "completed");
    const std::string log = logText();
    EXPECT_NE(log.find("[INFO] The database " + dbPath() +
                       " was replaced or deleted while the runner had it open; reopened the file now there"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("disk I/O error"), std::string::npos) << log;
  }
};

// The -wal and -shm deleted by hand (or by a tool that "cleans up") while
// the database file stays.
TEST_F(ServiceRunnerReplacedDatabaseTest, TheRunnerMovesToTheWalAndShmMadeAfterItsOwnWereDeleted) {
  Spawned service = startService();
  awaitPass();
  removeWalAndShm();
  // This process's own connection is as stale as the runner's.
  ASSERT_TRUE(db().reopenIfReplaced());
  saveSet("after", "After", {.scheduleType = "manual"});
  expectQueuedRunCarriedOut(service, "after");
}

// The whole database removed, then the command line makes a new one with a
// set in it.
TEST_F(ServiceRunnerReplacedDatabaseTest, TheRunnerMovesToADatabaseTheCommandLineMadeAfresh) {
  saveSet("old", "Old", {.scheduleType = "manual"});
  Spawned service = startService();
  awaitPass();
  removeWalAndShm();
  fs::remove(dbPath());
  // The runner makes no new database where its own disappeared: it says so
  // and waits for one made on purpose.
  ASSERT_TRUE(waitFor([&] { return logText().find("The database " + dbPath() + " is gone") != std::string::npos; },
                      std::chrono::seconds(20)))
      << logText();
  EXPECT_NE(logText().find("[ERROR] The runner stopped using the database"), std::string::npos) << logText();
  EXPECT_FALSE(fs::exists(dbPath()));
  const CliRun made = cli({"sets", "create", "file", "Docs", "--source", source_.string(), "--local-path",
                           dest_.string()});
  ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
  ASSERT_TRUE(db().reopenIfReplaced());
  const std::vector<BackupSet> sets = db().getBackupSets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].name(), "Docs");
  expectQueuedRunCarriedOut(service, sets[0].id());
}

// The database emptied by hand while the runner holds it and its -wal holds
// pages: neither the command line nor the runner takes it for a new start.
// The commands refuse it, the runner stops using it without writing its
// pages into it, and once the user puts a copy back the sets are there
// with their ids and restore points, and the runner runs them again.
TEST_F(ServiceRunnerReplacedDatabaseTest, ADatabaseEmptiedUnderTheRunnerIsRefusedAndItsSetsStay) {
  CliRun run = cli({"sets", "create", "file", "Docs", "--source", source_.string(), "--local-path", dest_.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  run = cli({"backup", "run", "Docs"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::string id = db().getBackupSets().at(0).id();
  const fs::path copy = scratch() / "corvane-copy.db";
  db().db().execute("VACUUM INTO ?", {copy.string()});
  Spawned service = startService();
  awaitPass();
  ASSERT_GT(fs::file_size(dbPath() + "-wal"), 0u);

  fs::resize_file(dbPath(), 0);  // : > corvane.db
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"sets", "list"},
           {"sets", "create", "file", "Docs", "--source", source_.string(), "--local-path", dest_.string()}}) {
    run = cli(args);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find("The database " + dbPath() + " is empty"), std::string::npos)
        << run.out << run.err;
    EXPECT_EQ(run.out.find("No backup sets configured"), std::string::npos) << run.out;
  }
  ASSERT_TRUE(waitFor(
      [&] {
        const std::string log = logText();
        return log.find("[ERROR] The runner stopped using the database") != std::string::npos &&
               log.find("The database " + dbPath() + " is empty") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << logText();
  EXPECT_EQ(fs::file_size(dbPath()), 0u) << "the runner wrote its pages into the emptied file";

  // The user restores the copy.
  removeWalAndShm();
  fs::rename(copy, dbPath());
  ASSERT_TRUE(waitFor([&] { return logText().find("reopened the file now there") != std::string::npos; },
                      std::chrono::seconds(20)))
      << logText();
  run = cli({"restore", "list", "Docs", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(parseJson(run.out)["manifests"].size(), 1U) << run.out;
  ASSERT_TRUE(db().reopenIfReplaced());
  ASSERT_EQ(db().getBackupSets().size(), 1u);
  EXPECT_EQ(db().getBackupSets().at(0).id(), id);
  const std::int64_t queued = queue("run_backup", Json{{"set_id", id}}.dump());
  ASSERT_TRUE(waitFor([&] { return processed(queued); }, std::chrono::seconds(20))) << logText();
  EXPECT_EQ(command(queued)["status"], "done") << command(queued).dump();
  stopService(service);
  EXPECT_EQ(waitExit(service), 0) << service.output();
}

// ---- Background key rotation

std::vector<EncryptionAuditEntry> auditEvents(LocalDb& db, const std::string& detail) {
  std::vector<EncryptionAuditEntry> out;
  for (const EncryptionAuditEntry& e : EncryptionAuditService(db).recent())
    if (e.detail.value_or("") == detail) out.push_back(e);
  return out;
}

// A due rotation leaves one event per due interval and outcome: not one per
// pass, and not one more when the runner starts again.
TEST_F(ServiceRunnerE2eTest, ADueRotationIsRecordedOncePerDueInterval) {
  const std::string declined = "Scheduled DEK rotation declined: background-rotation policy is OFF";
  db().saveSetting("allow_background_dek_rotation", "0");
  const SystemTime now = std::chrono::system_clock::now();
  db().setDekRotationSchedule(
      {.days = 30, .enabled = true, .lastCompletedAt = std::nullopt, .nextDueAt = utcIsoString(now - std::chrono::hours(1))});
  auto runPasses = [&](const std::string& name) {
    Spawned service = startService(name);
    for (int pass = 0; pass < 3; ++pass) awaitPass();
    ::kill(service.pid, SIGINT);
    EXPECT_EQ(waitExit(service), 0) << service.output();
  };
  runPasses("first");
  runPasses("restarted");
  auto events = auditEvents(db(), declined);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].metadata);
  EXPECT_EQ((*events[0].metadata)["reason"], "policy_disabled");
  EXPECT_TRUE((*events[0].metadata)["next_due_at"].is_string());
  EXPECT_TRUE((*events[0].metadata)["service_pid"].is_number_integer());

  // The next interval (the schedule moved on) is recorded once more.
  db().setDekRotationSchedule(
      {.days = 30, .enabled = true, .lastCompletedAt = std::nullopt, .nextDueAt = utcIsoString(now - std::chrono::minutes(5))});
  runPasses("next interval");
  EXPECT_EQ(auditEvents(db(), declined).size(), 2u);
  // Nothing here starts a rotation.
  EXPECT_FALSE(db().activeDekRotationId());
}

// An interrupted rotation is not resumed by the runner: the previous key it
// needs is never in the machine keystore. The step declines with its reason.
TEST_F(ServiceRunnerE2eTest, AnInterruptedRotationIsLeftForTheWindowWithItsReason) {
  db().db().execute(
      "INSERT INTO dek_rotation_progress (rotation_id, set_id, destination, manifest_storage_key, status, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {"rot-1", "set-1", "local_pc", "users/u/sets/set-1/manifests/m1.json", "in_progress",
       utcIsoString(std::chrono::system_clock::now())});
  Spawned service = startService("service");
  awaitPass();
  awaitPass();
  ::kill(service.pid, SIGINT);
  EXPECT_EQ(waitExit(service), 0) << service.output();
  const auto events =
      auditEvents(db(), "Service-mode auto-resume declined: the previous key is not available to the service");
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].metadata);
  EXPECT_EQ((*events[0].metadata)["reason"], "previous_key_unavailable");
  EXPECT_EQ((*events[0].metadata)["rotation_id"], "rot-1");
  EXPECT_EQ(events[0].outcome, EncryptionAuditOutcome::failure);
  EXPECT_NE(logText().find("Active DEK rotation rot-1 found; the background service cannot resume it"),
            std::string::npos)
      << logText();
  // The rotation stays as it was, and the schedule check stays quiet meanwhile.
  EXPECT_EQ(db().activeDekRotationId().value_or(""), "rot-1");
  EXPECT_TRUE(auditEvents(db(), "Scheduled DEK rotation declined: background-rotation policy is OFF").empty());
}

// With the policy off the resume step declines for that reason instead.
TEST_F(ServiceRunnerE2eTest, AnInterruptedRotationWithThePolicyOffDeclinesForThePolicy) {
  db().saveSetting("allow_background_dek_rotation", "0");
  db().db().execute(
      "INSERT INTO dek_rotation_progress (rotation_id, set_id, destination, manifest_storage_key, status, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {"rot-2", "set-1", "local_pc", "users/u/sets/set-1/manifests/m1.json", "pending",
       utcIsoString(std::chrono::system_clock::now())});
  Spawned service = startService("service");
  awaitPass();
  ::kill(service.pid, SIGINT);
  EXPECT_EQ(waitExit(service), 0) << service.output();
  const auto events = auditEvents(db(), "Service-mode auto-resume declined: background-rotation policy is OFF");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ((*events[0].metadata)["reason"], "policy_disabled");
  EXPECT_EQ((*events[0].metadata)["rotation_id"], "rot-2");
}

// The log's file follows the clock's local day.
class FixedClock : public runtime::Clock {
 public:
  SystemTime now() const override { return t; }
  std::int64_t monotonicMs() const override { return 0; }
  SystemTime t;
};

TEST_F(ServiceRunnerE2eTest, TheLogStartsANewFileEachLocalDay) {
  FixedClock clock;
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 50;
  tm.tm_isdst = -1;
  clock.t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  {
    ServiceLog log(clock);
    log.info("before midnight");
    clock.t += std::chrono::seconds(20);
    log.error("after midnight");
  }
  const fs::path folder = scratch() / "programdata" / "Corvane" / "logs";
  const std::string first = readFile(folder / "service-2026-12-14.log");
  const std::string second = readFile(folder / "service-2026-12-15.log");
  EXPECT_EQ(first, "[2026-12-14T23:59:50.000] [INFO] before midnight\n");
  EXPECT_EQ(second, "[2026-12-15T00:00:10.000] [ERROR] after midnight\n");
}

// Texts the runner did not write itself (a set's name, a command queued from
// outside, a runner's error) reach its console and its log file with their
// terminal controls shown as escapes, each entry on one line: a crafted name
// can neither clear the screen nor forge a log line of its own.
TEST_F(ServiceRunnerE2eTest, OutsideTextsInTheLogShowTheirControlsAsEscapes) {
  saveSet("evil", "Evil\x1b]0;pwned\x07\nName", {.backupType = "tape", .scheduleType = "manual"});
  const std::int64_t run = queue("run_backup", std::string(R"({"set_id":"evil"})"));
  const std::int64_t crafted = queue("bo\x1b[2J\rgus\n[2026-01-01T00:00:00.000] [INFO] forged");
  Spawned service = startService();
  ASSERT_TRUE(waitFor([&] { return processed(run) && processed(crafted); }, std::chrono::seconds(60)))
      << service.output();
  ::kill(service.pid, SIGINT);
  EXPECT_EQ(waitExit(service), 0) << service.output();
  const std::string log = logText();
  for (const std::string& text : {service.output(), log}) {
    EXPECT_FALSE(hasRawTerminalControl(text)) << text;
    EXPECT_NE(text.find("Backup Evil\\x1b]0;pwned\\x07\\x0aName failed: No runner for backup type tape"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(": bo\\x1b[2J\\x0dgus\\x0a[2026-01-01T00:00:00.000] [INFO] forged"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n[2026-01-01T00:00:00.000] [INFO] forged"), std::string::npos) << text;
  }
}

// A scheduled run that skipped a file (its name is not UTF-8, so the store
// cannot hold it) stored its point, but is no plain success: the job row
// carries the warning, `status` and `schedule list` say it, the runner's
// log says "finished with a warning", and the notice carries it.
TEST_F(ServiceRunnerE2eTest, AScheduledRunThatSkippedAFileEndsAsAWarningEverywhere) {
  writeFile(source_ / "bad\xff name.txt", "skipped");
  saveSet("skips", "Skips", {.scheduleType = "hourly"});
  Spawned service = startService();
  ASSERT_TRUE(waitFor([&] { return !jobsOf("skips").empty() && jobsOf("skips").front().status() != "running"; },
                      std::chrono::seconds(60)))
      << service.output();
  ::kill(service.pid, SIGTERM);
  EXPECT_EQ(waitExit(service), 0);

  const BackupJob job = jobsOf("skips").front();
  EXPECT_EQ(job.status(), "completed");
  const std::string warning = job.errorMessage().value_or("");
  EXPECT_NE(warning.find("1 file was skipped: "), std::string::npos) << warning;

  const CliRun schedule = cli({"schedule", "list"});
  EXPECT_NE(schedule.out.find("(completed with a warning: 1 file was skipped: "), std::string::npos) << schedule.out;
  EXPECT_EQ(parseJson(cli({"schedule", "list", "--json"}).out)["schedules"][0]["last_run_warning"], warning);
  const CliRun status = cli({"status"});
  EXPECT_NE(status.out.find("completed (warning)"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("⚠ Last backup warned: 1 file was skipped: "), std::string::npos) << status.out;
  EXPECT_EQ(parseJson(cli({"status", "--json"}).out)["last_warning"], warning);

  const std::string log = logText();
  EXPECT_NE(log.find("] [ERROR] Backup Skips finished with a warning: "), std::string::npos) << log;
  EXPECT_EQ(log.find("] [INFO] Backup Skips finished: "), std::string::npos) << log;
  EXPECT_NE(log.find("Backup Completed: Skips: "), std::string::npos) << log;
  EXPECT_NE(log.find(". 1 file was skipped: "), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane::clitest
