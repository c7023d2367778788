/*
 * Supplies canned runner results and a fixture that wires a BackupOrchestrator to members a test
 * can inspect. A test typically signs in, installs a runner with useRunner and calls runToEnd,
 * which creates the orchestrator if there is none, starts the set and drains the loop. What
 * happened is then read from the transport's requests, the database and the recorded notifications
 * and changes.
 */
#pragma once
// Test fixture of the orchestration: a scratch machine folder with its
// database, the manual loop with virtual time and its executor (so a whole
// run happens on the test's thread), a scripted account backend (every call
// recorded; report posts answered 200 or a scripted status) and a factory
// whose "file" runner is a function of the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/backup_api_client.h"
#include "models/scratch_env_test_fixture.h"
#include "net/scripted_http_transport.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/jobs/runner_factory.h"
#include "services/orchestration/backup_orchestrator.h"
#include "services/runtime/manual_loop.h"

namespace corvane::testing {

// Start and completion share one timestamp, so the result shows a run of zero length.
inline RunnerResult okResult(std::int64_t files, std::int64_t bytes, std::string manifest,
                             std::vector<FileReport> reports = {}) {
  const IsoTime now = IsoTime::localNow();
  return RunnerResult{.success = true,
                      .filesProcessed = files,
                      .bytesUploaded = bytes,
                      .manifestKey = std::move(manifest),
                      .startedAt = now,
                      .completedAt = now,
                      .files = std::move(reports)};
}

inline RunnerResult failedResult(std::string error) {
  // Starts from okResult so that a failure still carries both timestamps, with zero counts and an
  // empty manifest key.
  RunnerResult r = okResult(0, 0, "");
  r.success = false;
  r.errorMessage = std::move(error);
  return r;
}

inline FileReport fileReport(const std::string& path, FileStatus status, std::int64_t size = 10) {
  // A fixed instant keeps the report independent of when the test runs.
  return FileReport{path, size, IsoTime::local(fromEpochMillis(1767225600000)), std::nullopt, status};
}

// One pair of numbers fills files and bytes alike: 50 of 100 gives 50 files of 100, 50 bytes of
// 100 and 50 bytes uploaded.
inline RunnerProgress progressOf(const std::string& phase, std::int64_t bytes, std::int64_t total,
                                 std::optional<std::string> caption = std::nullopt) {
  RunnerProgress p;
  p.phase = phase;
  p.filesProcessed = bytes;
  p.totalFiles = total;
  p.bytesProcessed = bytes;
  p.totalBytes = total;
  p.bytesUploaded = bytes;
  p.currentFile = std::move(caption);
  return p;
}

class OrchestrationTest : public ScratchEnvTest {
 protected:
  void SetUp() override {
    ScratchEnvTest::SetUp();
    installDesktopDatabaseFactory();
    transport_ = std::make_shared<ScriptedHttpTransport>();
    transport_->setHandler([this](const RecordedRequest& r) {
      HttpResponse response;
      response.status = 200;
      std::string body = R"({"data":{}})";
      if (r.url.find("/backup-job-track") != std::string::npos) body = R"({"data":{"job_id":"track-1"}})";
      // The service accepts a report by naming the report it stored.
      if (r.url.find("/send-backup-report") != std::string::npos) body = R"({"data":{"report_id":"report-1"}})";
      // Comes after the success bodies so that it replaces them. The status is read on each
      // request, so a test can change it between runs; other endpoints keep answering 200.
      if (r.url.find("/send-backup-report") != std::string::npos && reportStatus_ != 200) {
        response.status = reportStatus_;
        body = R"({"error":"report refused"})";
      }
      response.body = toBytes(body);
      return response;
    });
    BackupApiClientOptions options;
    options.baseUrl = "http://backend.test/functions/v1";
    options.transport = transport_;
    api_ = std::make_unique<BackupApiClient>(options);
    api_->setAuth("access", "refresh");
  }
  void TearDown() override {
    // The orchestrator goes first, while the database factory and the scratch environment it was
    // built on are still in place.
    orchestrator_.reset();
    installDatabaseFactory(nullptr);
    ScratchEnvTest::TearDown();
  }

  std::string folder(const std::string& name) {
    std::filesystem::path p = scratch() / name;
    std::filesystem::create_directories(p);
    return p.string();
  }

  // The default id has the 8-4-4-4-12 shape that isValidDeviceId demands; with an id such as
  // "dev", trackJobStart would make no call.
  void signIn(const std::string& deviceId = "0a1b2c3d-0000-4000-8000-00000000abcd") {
    db_.saveSetting("access_token", "access");
    db_.saveSetting("device_id", deviceId);
  }

  // A factory whose "file" runner is `fn`.
  void useRunner(RunOneFn fn) {
    // Starts from an empty factory, so a second call replaces the earlier runner and no other
    // backup type has one.
    runners_ = RunnerFactory();
    runners_.add(RunnerKind{.backupType = "file", .runOne = std::move(fn)});
  }

  // Each call builds a new orchestrator in place of the previous one. A test that needs its own
  // options calls this before runToEnd, which otherwise creates one with the defaults.
  BackupOrchestrator& orchestrator(OrchestratorOptions options = {}) {
    if (options.leaseOwner.empty()) options.leaseOwner = "gui-" + std::to_string(::getpid());
    OrchestratorSeams hooks;
    hooks.notify = [this](RunNotice notice, const std::string& title, const std::string& body) {
      notifications_.push_back(title + " | " + body);
      notices_.push_back(notice);
    };
    hooks.changed = [this] {
      // The pointer is still null while the first orchestrator is being constructed, so a change
      // announced then is skipped.
      if (orchestrator_) changes_.push_back(orchestrator_->activeJobs());
    };
    orchestrator_ = std::make_unique<BackupOrchestrator>(loop_, clock_, executor_, db_, runners_, api_.get(), options,
                                                         hooks);
    return *orchestrator_;
  }

  // Starts the set and runs the loop until the run ended; answers the outcome.
  std::optional<RunOutcome> runToEnd(const BackupSet& set, std::exception_ptr* refusal = nullptr) {
    if (!orchestrator_) orchestrator();
    std::optional<RunOutcome> outcome;
    orchestrator_->runBackup(
        set,
        [refusal](const BackupJob*, std::exception_ptr e) {
          if (refusal) *refusal = e;
        },
        [&outcome](const RunOutcome& o) { outcome = o; });
    // The callbacks write to the local outcome by reference, so the run has to finish inside this
    // call. If the loop goes idle without the finish callback, the answer is nullopt.
    loop_.runUntilIdle();
    return outcome;
  }

  std::optional<BackupSet> storedSet(const std::string& id) {
    // Reads the set back from the database, since the caller's own BackupSet does not show what a
    // run saved.
    for (const BackupSet& s : db_.getBackupSets())
      if (s.id() == id) return s;
    return std::nullopt;
  }

  std::vector<std::string> requestPaths() const {
    std::vector<std::string> out;
    // 13 is the length of "/functions/v1", so a POST to the base URL plus "/send-backup-report"
    // becomes "POST /send-backup-report". The search relies on baseUrl containing that marker.
    for (const auto& r : transport_->requests()) out.push_back(r.method + " " + r.url.substr(r.url.find("/functions/v1") + 13));
    return out;
  }

  // Declaration order matters: the loop is initialized from the clock and the executor from the
  // loop.
  runtime::ManualClock clock_;
  runtime::ManualLoop loop_{clock_};
  runtime::ManualExecutor executor_{loop_};
  LocalDb db_;
  RunnerFactory runners_;
  std::shared_ptr<ScriptedHttpTransport> transport_;
  std::unique_ptr<BackupApiClient> api_;
  int reportStatus_ = 200;
  std::unique_ptr<BackupOrchestrator> orchestrator_;
  std::vector<std::string> notifications_;
  std::vector<RunNotice> notices_;  // the kind of each notification
  std::vector<std::vector<BackupJob>> changes_;
};

}  // namespace corvane::testing
