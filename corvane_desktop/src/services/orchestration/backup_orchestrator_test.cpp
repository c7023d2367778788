#include "services/orchestration/backup_orchestrator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "common/errors.h"
#include "services/orchestration/orchestration_test_fixture.h"
#include "services/orchestration/run_lease.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;

class BackupOrchestratorTest : public OrchestrationTest {
 protected:
  BackupSet saveSet(std::vector<DestinationConfig> destinations, const std::string& type = "file") {
    BackupSet set({.id = "set1", .name = "Docs", .backupType = type, .includePaths = {"/src"}, .fileCount = 42,
                   .destinations = std::move(destinations)});
    db_.saveBackupSet(set);
    return set;
  }
  std::vector<BackupJob> rows() { return db_.getBackupJobs(); }
  // The live phase texts listeners saw, in order, without repeats.
  std::vector<std::string> phasesSeen() {
    std::vector<std::string> out;
    for (const auto& jobs : changes_) {
      if (jobs.empty() || !jobs.front().currentPhase()) continue;
      if (out.empty() || out.back() != *jobs.front().currentPhase()) out.push_back(*jobs.front().currentPhase());
    }
    return out;
  }
};

TEST_F(BackupOrchestratorTest, ProgressRowsFollowThe250MillisecondRuleAndPhaseChangesAreWrittenAtOnce) {
  const std::string a = folder("a");
  BackupSet set = saveSet({DestinationConfig(BackupDestination::localPc, a)});
  std::vector<double> rowPercents;
  useRunner([&](const RunnerRequest& request, std::shared_ptr<BackupBackend>) {
    auto report = [&](const RunnerProgress& p, int advanceMs) {
      request.onProgress(p);
      clock_.advance(milliseconds(advanceMs));
    };
    report(progressOf("scanning", 0, 0), 100);          // first: written
    report(progressOf("uploading", 10, 100), 100);      // new phase: written at once
    report(progressOf("uploading", 20, 100), 150);      // 100 ms after the last write: not written
    report(progressOf("uploading", 30, 100), 100);      // 250 ms after it: written
    report(progressOf("uploading", 40, 100), 0);        // 100 ms: not written
    report(progressOf("finalizing", 100, 100, "Writing manifest…"), 0);  // new phase: written
    return okResult(100, 100, "m1");
  });
  auto outcome = runToEnd(set);
  ASSERT_TRUE(outcome);

  // Listeners heard the start, then only the written progress.
  std::vector<std::int64_t> bytesHeard;
  for (const auto& jobs : changes_)
    if (!jobs.empty()) bytesHeard.push_back(jobs.front().bytesProcessed());
  ASSERT_GE(bytesHeard.size(), 5u);
  EXPECT_EQ(std::vector<std::int64_t>(bytesHeard.begin(), bytesHeard.begin() + 5),
            (std::vector<std::int64_t>{0, 0, 10, 30, 100}));
  EXPECT_EQ(phasesSeen(), (std::vector<std::string>{"Writing manifest…", "Cleaning up old versions…",
                                                    "Reclaiming unused storage…"}));

  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  const BackupJob& job = stored.front();
  EXPECT_EQ(job.status(), "completed");
  EXPECT_EQ(job.jobType(), "incremental");
  EXPECT_EQ(job.progressPercent(), 100.0);
  EXPECT_EQ(job.filesProcessed(), 100);
  EXPECT_EQ(job.filesTotal(), 100);
  EXPECT_EQ(job.bytesProcessed(), 100);  // kept from the last progress
  EXPECT_EQ(job.id(), std::to_string(epochMillis(runtime::ManualClock().now())));
  EXPECT_EQ(notifications_,
            (std::vector<std::string>{"Backup Started | Backup set: Docs", "Backup Completed | Docs: 100 files uploaded"}));
  EXPECT_EQ(notices_, (std::vector<RunNotice>{RunNotice::started, RunNotice::succeeded}));
  EXPECT_EQ(storedSet("set1")->lastRunStatus().value_or(""), "completed");
  EXPECT_FALSE(orchestrator_->isSetRunning("set1"));
}

// Job ids are start times in milliseconds, so two processes (the window and
// the background runner, or a `backup start`) can pick the same one; a run's
// first row never replaces another process's row: it takes the next free id.
TEST_F(BackupOrchestratorTest, ARunStartedInTheSameMillisecondAsAnotherProcesssRunKeepsBothRows) {
  BackupSet set = saveSet({DestinationConfig(BackupDestination::localPc, folder("a"))});
  const std::int64_t now = epochMillis(runtime::ManualClock().now());
  for (std::int64_t id : {now, now + 1}) {
    db_.saveBackupJob(BackupJob({.id = std::to_string(id), .backupSetId = "other", .backupSetName = "Photos",
                                 .jobType = "incremental", .status = "running", .startedAt = clock_.localNow()}));
  }
  useRunner([&](auto&&...) { return okResult(1, 10, "m"); });
  ASSERT_TRUE(runToEnd(set));

  std::map<std::string, BackupJob> byId;
  for (const BackupJob& j : rows()) byId.emplace(j.id(), j);
  ASSERT_EQ(byId.size(), 3u);
  for (std::int64_t id : {now, now + 1}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(byId.count(std::to_string(id)));
    EXPECT_EQ(byId.at(std::to_string(id)).backupSetId(), "other");
    EXPECT_EQ(byId.at(std::to_string(id)).status(), "running");
  }
  ASSERT_TRUE(byId.count(std::to_string(now + 2)));
  EXPECT_EQ(byId.at(std::to_string(now + 2)).backupSetId(), "set1");
  EXPECT_EQ(byId.at(std::to_string(now + 2)).status(), "completed");
}

// A run that stored its point but warned (earlier points under a key this
// machine no longer has) is no plain success wherever it ends: its row (the
// window's and the background runner's) completes with the warning, the
// notice says it, and the report goes out as a warning.
TEST_F(BackupOrchestratorTest, ARunThatStoredItsPointButWarnedSaysTheWarningOnItsRow) {
  BackupSet set = saveSet({DestinationConfig(BackupDestination::localPc, folder("a"))});
  signIn();
  const std::string warning = "The earlier restore points of \"Docs\" are encrypted under an earlier key.";
  useRunner([&](auto&&...) {
    RunnerResult r = okResult(2, 20, "m", {fileReport("a.txt", FileStatus::newFile)});
    r.warning = true;
    r.errorMessage = warning;
    return r;
  });
  auto outcome = runToEnd(set);
  ASSERT_TRUE(outcome);
  const BackupJob job = rows().front();
  EXPECT_EQ(job.status(), "completed");
  EXPECT_EQ(job.errorMessage().value_or(""), warning);
  EXPECT_EQ(storedSet("set1")->lastRunStatus().value_or(""), "completed");
  EXPECT_EQ(notifications_.back(), "Backup Completed | Docs: 1 files uploaded. " + warning);
  std::optional<Json> report;
  for (const auto& r : transport_->requests()) {
    if (r.url.find("/send-backup-report") != std::string::npos) report = Json::parse(toString(r.body));
  }
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["status"], "warning");
  EXPECT_EQ((*report)["error_message"], warning);
}

TEST_F(BackupOrchestratorTest, TheFirstDestinationFailingAndTheSecondSucceedingFailsTheRunAndCleansOnlyTheSecond) {
  const std::string a = folder("a"), b = folder("b");
  BackupSet set = saveSet({DestinationConfig(BackupDestination::localPc, a), DestinationConfig(BackupDestination::localPc, b)});
  signIn();
  int call = 0;
  useRunner([&](const RunnerRequest& request, std::shared_ptr<BackupBackend>) {
    request.onProgress(progressOf("uploading", 50, 100));
    return ++call == 1 ? failedResult("disk full") : okResult(3, 30, "m2", {fileReport("x", FileStatus::newFile)});
  });
  auto outcome = runToEnd(set);
  ASSERT_TRUE(outcome);
  const BackupJob job = rows().front();
  EXPECT_EQ(job.status(), "failed");
  EXPECT_EQ(job.errorMessage().value_or(""), "Failed for 1 of 2 destinations: disk full");
  EXPECT_EQ(storedSet("set1")->lastRunStatus().value_or(""), "failed");
  EXPECT_EQ(phasesSeen(), (std::vector<std::string>{"Cleaning up old versions (Local PC (" + b + "))…",
                                                    "Reclaiming unused storage (Local PC (" + b + "))…"}));
  EXPECT_EQ(notifications_.back(), "Backup Failed | Docs: Failed for 1 of 2 destinations: disk full");
  EXPECT_EQ(notices_.back(), RunNotice::failed);
  // Job tracking and the report went out.
  const auto paths = requestPaths();
  EXPECT_EQ(paths, (std::vector<std::string>{"POST /backup-job-track", "PATCH /backup-job-track",
                                             "POST /send-backup-report"}));
}

TEST_F(BackupOrchestratorTest, ASecondDestinationThatCannotBeBuiltEndsTheRunThroughTheFailurePath) {
  const std::string a = folder("a");
  BackupSet set = saveSet({DestinationConfig(BackupDestination::localPc, a), DestinationConfig(BackupDestination::networkPc)});
  signIn();
  int runs = 0;
  useRunner([&](auto&&...) {
    ++runs;
    return okResult(1, 1, "m");
  });
  auto outcome = runToEnd(set);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(outcome->error);
  const BackupJob job = rows().front();
  EXPECT_EQ(job.status(), "failed");
  EXPECT_EQ(job.errorMessage().value_or(""), "Network PC destination requires a share path");
  EXPECT_EQ(notifications_.back(), "Backup Failed | Docs: Network PC destination requires a share path");
  // The set says it failed, as its row does (its card shows Failed, not "Never run").
  EXPECT_TRUE(storedSet("set1")->lastRun());
  EXPECT_EQ(storedSet("set1")->lastRunStatus().value_or(""), "failed");
  // No report, and job tracking heard the failure.
  EXPECT_EQ(requestPaths(), (std::vector<std::string>{"POST /backup-job-track", "PATCH /backup-job-track"}));
}

TEST_F(BackupOrchestratorTest, ACancelledRunEndsCancelledAndIsReportedAsAFailure) {
  const std::string a = folder("a");
  BackupSet set = saveSet({DestinationConfig(BackupDestination::localPc, a)});
  useRunner([&](const RunnerRequest& request, std::shared_ptr<BackupBackend>) {
    orchestrator_->cancelBackup("set1");
    // The cancel wrote the row at once, before the run ended.
    loop_.runUntilIdle();
    EXPECT_EQ(rows().front().status(), "cancelled");
    EXPECT_TRUE(request.cancelToken && request.cancelToken->isCancelled());
    return failedResult("cancelled by user");
  });
  auto outcome = runToEnd(set);
  ASSERT_TRUE(outcome);
  const BackupJob job = rows().front();
  EXPECT_EQ(job.status(), "cancelled");
  EXPECT_EQ(job.errorMessage().value_or(""), "Cancelled by user");
  EXPECT_EQ(storedSet("set1")->lastRunStatus().value_or(""), "failed");
  EXPECT_EQ(notifications_.back(), "Backup Failed | Docs: Failed for 1 of 1 destinations: cancelled by user");
  EXPECT_EQ(notices_.back(), RunNotice::failed);
}

TEST_F(BackupOrchestratorTest, ASetEditedDuringItsRunKeepsTheEditsAndADeletedSetIsNotWrittenBack) {
  const std::string a = folder("a");
  BackupSet set = saveSet({DestinationConfig(BackupDestination::localPc, a)});
  useRunner([&](auto&&...) {
    db_.saveBackupSet(storedSet("set1")->copyWith({.name = "Renamed", .scheduleType = "weekly"}));
    return okResult(1, 1, "m");
  });
  runToEnd(set);
  auto stored = storedSet("set1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name(), "Renamed");
  EXPECT_EQ(stored->scheduleType(), "weekly");
  EXPECT_EQ(stored->lastRunStatus().value_or(""), "completed");
  EXPECT_TRUE(stored->lastRun());

  useRunner([&](auto&&...) {
    db_.deleteBackupSet("set1");
    return okResult(1, 1, "m");
  });
  orchestrator();
  runToEnd(set);
  EXPECT_FALSE(storedSet("set1"));
  EXPECT_EQ(rows().front().status(), "completed");
}

TEST_F(BackupOrchestratorTest, OneRunOfASetAtATimeInThisProcessAndOnTheMachine) {
  const std::string a = folder("a");
  BackupSet set = saveSet({DestinationConfig(BackupDestination::localPc, a)});
  useRunner([&](auto&&...) { return okResult(1, 1, "m"); });
  auto& o = orchestrator();

  // Twice at once in this process: the second is refused and writes nothing.
  std::vector<std::string> refusals;
  auto onStarted = [&](const BackupJob*, std::exception_ptr e) {
    if (e) refusals.push_back(exceptionWhat(e));
  };
  o.runBackup(set, onStarted);
  o.runBackup(set, onStarted);
  loop_.runUntilIdle();
  EXPECT_EQ(refusals, std::vector<std::string>{"Backup set \"Docs\" is already running"});
  EXPECT_EQ(rows().size(), 1u);

  // A live run of another process holds the set.
  auto other = RunLease::acquire(db_, set, "cli-" + std::to_string(::getpid()), clock_.now());
  std::exception_ptr refusal;
  EXPECT_FALSE(runToEnd(set, &refusal));
  EXPECT_EQ(exceptionWhat(refusal), "Backup set \"Docs\" is already running in another process");
  EXPECT_EQ(rows().size(), 1u);
  other->release();

  // A live holder keeps the set whatever its time says: one that wrote it
  // under a clock behind this one (or has not refreshed it for a while), or
  // under a clock 40 minutes ahead.
  for (const std::chrono::minutes shift : {std::chrono::minutes(-6), std::chrono::minutes(40), std::chrono::minutes(-525600)}) {
    auto live = RunLease::acquire(db_, set, "cli-" + std::to_string(::getpid()), clock_.now() + shift);
    EXPECT_FALSE(runToEnd(set, &refusal)) << shift.count();
    EXPECT_EQ(exceptionWhat(refusal), "Backup set \"Docs\" is already running in another process");
    live->release();
  }
  EXPECT_EQ(rows().size(), 1u);

  // A holder whose process is gone is taken over; so is a row of this
  // orchestrator's own owner, left by a run whose release failed.
  for (const std::string& owner : {std::string("service-999999999"), "gui-" + std::to_string(::getpid())}) {
    auto left = RunLease::acquire(db_, set, owner, clock_.now() - std::chrono::minutes(1));
    auto outcome = runToEnd(set);
    ASSERT_TRUE(outcome) << owner;
    EXPECT_TRUE(outcome->succeeded());
  }
  // Every lease is gone after its run.
  EXPECT_TRUE(db_.db().query("SELECT * FROM scheduler_locks").empty());
}

TEST_F(BackupOrchestratorTest, TheLeaseIsRefreshedEveryMinuteAndALostLeaseStopsCollection) {
  const std::string a = folder("a");
  BackupSet set = saveSet({DestinationConfig(BackupDestination::localPc, a)});
  std::vector<std::string> times;
  useRunner([&](auto&&...) {
    // Let two minutes pass while the run works: the loop refreshes the lease.
    loop_.advance(std::chrono::minutes(2));
    times.push_back(db_.db().query("SELECT locked_at FROM scheduler_locks")[0]["locked_at"].get<std::string>());
    // Another process takes the set over (this run looked dead to it).
    db_.db().execute("UPDATE scheduler_locks SET locked_by = 'cli-1'");
    return okResult(1, 1, "m");
  });
  auto outcome = runToEnd(set);
  ASSERT_TRUE(outcome && outcome->run);
  EXPECT_EQ(times.front(), utcIsoString(clock_.now()));
  const auto& cleanup = outcome->run->destinations[0].cleanup;
  ASSERT_TRUE(cleanup);
  EXPECT_TRUE(cleanup->prune);
  EXPECT_FALSE(cleanup->gc);
  // Nor is it called a success: the other holder's clean-up may have taken
  // what it relied on.
  EXPECT_FALSE(outcome->succeeded());
  EXPECT_EQ(outcome->job.status(), "failed");
  EXPECT_NE(outcome->job.errorMessage().value_or("").find("was taken over by cli-1 while this run ran"),
            std::string::npos)
      << outcome->job.errorMessage().value_or("");
  // The other holder's row stays.
  EXPECT_EQ(db_.db().query("SELECT locked_by FROM scheduler_locks")[0]["locked_by"], "cli-1");
}

TEST_F(BackupOrchestratorTest, ATypeWithoutARunnerFailsItsRunAndItsTypeIsNamedInItsRow) {
  BackupSet set = saveSet({DestinationConfig(BackupDestination::localPc, folder("a"))}, "tape");
  useRunner([&](auto&&...) -> RunnerResult {
    ADD_FAILURE() << "the file runner ran a tape set";
    return okResult(0, 0, "");
  });
  auto outcome = runToEnd(set);
  ASSERT_TRUE(outcome);
  const BackupJob job = rows().front();
  EXPECT_EQ(job.jobType(), "incremental");
  EXPECT_EQ(job.status(), "failed");
  EXPECT_EQ(job.errorMessage().value_or(""), "No runner for backup type tape");
  EXPECT_EQ(notifications_.back(), "Backup Failed | Docs: No runner for backup type tape");
}

TEST_F(BackupOrchestratorTest, ARunRefusedByItsRunnerEndsFailedWithoutNotificationAndItsSetSaysFailed) {
  BackupSet set = saveSet({DestinationConfig(BackupDestination::localPc, folder("a"))}, "hyperv");
  runners_.add(RunnerKind{.backupType = "hyperv",
                          .runOne = [](auto&&...) { return okResult(0, 0, ""); },
                          .prepare = [](const BackupSet&) {
                            return PrepareOutcome{.refusal = "No matching VMs found for this backup set", .prepared = {}};
                          }});
  auto outcome = runToEnd(set);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->refused);
  EXPECT_EQ(rows().front().errorMessage().value_or(""), "No matching VMs found for this backup set");
  EXPECT_EQ(notifications_, std::vector<std::string>{"Backup Started | Backup set: Docs"});
  EXPECT_TRUE(storedSet("set1")->lastRun());
  EXPECT_EQ(storedSet("set1")->lastRunStatus().value_or(""), "failed");
}

TEST_F(BackupOrchestratorTest, AReportThatCannotBePostedIsQueuedAndNotedOnTheJobRow) {
  BackupSet set = saveSet({DestinationConfig(BackupDestination::localPc, folder("a"))});
  signIn();
  reportStatus_ = 503;
  useRunner([&](auto&&...) { return okResult(1, 10, "m", {fileReport("a.txt", FileStatus::newFile)}); });
  auto outcome = runToEnd(set);
  ASSERT_TRUE(outcome);
  const BackupJob job = rows().front();
  EXPECT_EQ(job.status(), "completed");
  EXPECT_EQ(job.errorMessage().value_or(""), "Report upload failed (queued for retry): ApiException(503): report refused");
  const auto queued = db_.getPendingBackupReports();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["job_id"], job.id());
  const Json body = Json::parse(queued[0]["payload_json"].get<std::string>());
  EXPECT_EQ(body["status"], "success");
  EXPECT_EQ(body["device_id"], "0a1b2c3d-0000-4000-8000-00000000abcd");

  // Signed out: nothing is posted or queued.
  db_.clearAuth();
  db_.db().execute("DELETE FROM pending_backup_reports");
  clock_.advance(std::chrono::seconds(1));
  orchestrator();
  runToEnd(set);
  EXPECT_TRUE(db_.getPendingBackupReports().empty());
  EXPECT_FALSE(rows().front().errorMessage());
}

}  // namespace
}  // namespace corvane::testing
