/*
 * Exercises the marking and showing of interrupted runs on the fixture's database, with job rows
 * and lease rows written directly. Liveness is judged against real processes, so the test's own
 * pid stands for a live holder and 999999999 for one that is gone. Job times come from the
 * fixture's clock, lease times from the system clock.
 */
#include "services/orchestration/interrupted_jobs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/installation_id.h"
#include "platform/process_liveness.h"
#include "services/orchestration/orchestration_test_fixture.h"

namespace corvane::testing {
namespace {

class InterruptedJobsTest : public OrchestrationTest {
 protected:
  void job(const std::string& id, const std::string& setId, const std::string& status) {
    db_.saveBackupJob(BackupJob({.id = id, .backupSetId = setId, .backupSetName = "Set " + setId,
                                 .jobType = "incremental", .status = status,
                                 .startedAt = IsoTime::local(clock_.now() - std::chrono::minutes(3))}));
  }
  // A lease row as its holder writes it, with its own clock's time (the
  // machine's): `age` ago.
  void lease(const std::string& setId, const std::string& owner,
             std::chrono::minutes age = std::chrono::minutes(0)) {
    // The key is spelled out here and must match kRunLeaseKey, or the code under test would not
    // find the lease.
    db_.db().insert("scheduler_locks",
                    Json{{"backup_set_id", setId}, {"schedule_key", "active-run"}, {"locked_by", owner},
                         {"locked_at", utcIsoString(std::chrono::system_clock::now() - age)}});
  }
  std::string statusOf(const std::string& id) {
    // An error is appended to the status after a colon, and an unknown id gives an empty string.
    for (const BackupJob& j : db_.getBackupJobs())
      if (j.id() == id) return j.status() + (j.errorMessage() ? ": " + *j.errorMessage() : "");
    return "";
  }
};

TEST_F(InterruptedJobsTest, RowsOfDeadRunsFailAndALiveRunsRowStays) {
  job("1", "dead", "running");
  lease("dead", "gui-999999999");
  job("2", "live", "running");
  lease("live", "service-" + std::to_string(::getpid()));
  job("3", "nolease", "running");
  job("4", "done", "completed");
  const auto lines = markInterruptedJobs(db_, clock_.now());
  // Two rows are failed, one whose lease is dead and one without a lease; the live and the
  // completed row are left alone.
  EXPECT_EQ(lines.size(), 2u);
  const std::string interrupted = "failed: Interrupted: the process running this backup ended";
  EXPECT_EQ(statusOf("1"), interrupted);
  EXPECT_EQ(statusOf("2"), "running");
  EXPECT_EQ(statusOf("3"), interrupted);
  EXPECT_EQ(statusOf("4"), "completed");
  EXPECT_EQ(db_.getBackupJobs().size(), 4u);
  for (const BackupJob& j : db_.getBackupJobs()) {
    if (j.id() == "1") {
      // The job helper starts each row three minutes before the clock's now, the same now given to
      // markInterruptedJobs: 3 x 60 = 180.
      EXPECT_EQ(j.durationSeconds(), 180);
    }
  }
  // The dead lease went; the live one stays.
  const auto leases = db_.db().query("SELECT backup_set_id FROM scheduler_locks");
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0]["backup_set_id"], "live");
}

// A running row is shown interrupted exactly when its lease's holder is gone,
// a pid another process took since (another start) included.
TEST_F(InterruptedJobsTest, ARunningRowIsShownInterruptedWhenItsLeaseHolderIsGone) {
  const std::string pid = std::to_string(::getpid());
  const std::uint64_t start = processStartTime(::getpid()).value_or(0);
  ASSERT_NE(start, 0u);
  struct Case {
    std::string setId;
    std::string holder;
    bool interrupted;
    std::chrono::minutes age = std::chrono::minutes(0);
  };
  const std::string tag = holderTag(thisProcessHolder());
  // The tagged holder stays live even with a lease 600 minutes old, while the bare form of "gui-"
  // and a pid has nothing else to tell processes apart, so there the age decides. start + 1 names
  // a start time this process never had, as a reused pid would.
  const std::vector<Case> cases = {
      {"this-process", "gui@" + tag + "-" + pid, false, std::chrono::minutes(600)},
      {"older-version-holder", "gui@" + std::to_string(start) + "-" + pid, false},
      {"oldest-version-holder", "gui-" + pid, false},
      // Not refreshed for half an hour: its pid may be any process's now.
      {"oldest-version-holder-not-refreshed", "gui-" + pid, true, std::chrono::minutes(31)},
      {"pid-reused", "gui@" + std::to_string(start + 1) + "-" + pid, true},
      {"pid-gone", "gui@" + std::to_string(start) + "-999999999", true},
  };
  for (const Case& c : cases) {
    job("job-" + c.setId, c.setId, "running");
    lease(c.setId, c.holder, c.age);
  }
  // showInterruptedRuns changes only the list it is given, so the rows in the database are still
  // running when markInterruptedJobs is called below.
  for (const BackupJob& shown : showInterruptedRuns(db_, db_.getBackupJobs())) {
    for (const Case& c : cases) {
      if (shown.backupSetId() != c.setId) continue;
      EXPECT_EQ(shown.status(), c.interrupted ? std::string(kShownInterrupted) : "running") << c.setId;
    }
  }
  // Marking them ends the same rows.
  markInterruptedJobs(db_, clock_.now());
  // rfind with position 0 tests for a prefix, needed because statusOf appends the error text to
  // the status.
  for (const Case& c : cases) EXPECT_EQ(statusOf("job-" + c.setId).rfind("failed", 0) == 0, c.interrupted) << c.setId;
}

}  // namespace
}  // namespace corvane::testing
