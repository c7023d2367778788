// Job records as a fault leaves them, through the real executable: a row
// left "running" by a run whose process ended before its end could be
// written (a full disk), and a row whose start time was damaged by hand.
// The listings show what is true: the run is interrupted, the damaged row
// is there, marked damaged. Neither listing writes anything.
#include <sys/wait.h>
#include <unistd.h>

#include "services/orchestration/run_lease.h"
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

class JobRecordsTest : public CliTest {
 protected:
  void insertJob(const std::string& id, const std::string& status, const std::string& startedAt) {
    db().db().execute(
        "INSERT INTO backup_jobs (id, backup_set_id, backup_set_name, job_type, status, started_at) "
        "VALUES (?, 's1', 'Docs', 'file', ?, ?)",
        {id, status, startedAt});
  }
  // The pid of a process that has ended.
  static pid_t endedPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
  }
};

TEST_F(JobRecordsTest, ARunningRowWhoseProcessEndedIsShownInterrupted) {
  struct Case {
    const char* name;
    std::optional<std::string> leaseHolder;
    const char* shown;
  };
  // A live run names its process in full; an older version's "cli-<pid>"
  // not rewritten for half an hour names a pid any process may have now.
  const std::vector<Case> cases = {
      {"no run lease", std::nullopt, "interrupted"},
      {"the lease of an ended process", "cli-" + std::to_string(endedPid()), "interrupted"},
      {"the lease of a live process", RunLease::holderText("cli-" + std::to_string(::getpid())), "running"},
      {"an older lease of a live pid, not rewritten since", "cli-" + std::to_string(::getpid()), "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db().db().execute("DELETE FROM backup_jobs");
    db().db().execute("DELETE FROM scheduler_locks");
    insertJob("job-1", "running", "2026-03-01T10:00:00.000");
    if (c.leaseHolder) {
      db().db().execute(
          "INSERT INTO scheduler_locks (backup_set_id, schedule_key, locked_by, locked_at) "
          "VALUES ('s1', 'active-run', ?, '2026-03-01T10:00:00.000Z')",
          {*c.leaseHolder});
    }
    CliRun run = cli({"backup", "list", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const Json jobs = parseJson(run.out)["jobs"];
    ASSERT_EQ(jobs.size(), 1U) << run.out;
    EXPECT_EQ(jobs[0]["status"], c.shown) << run.out;
    run = cli({"backup", "list"});
    EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
    run = cli({"status", "--json"});
    EXPECT_EQ(parseJson(run.out)["last_status"], c.shown) << run.out;
    EXPECT_EQ(db().db().query("SELECT status FROM backup_jobs")[0]["status"], "running") << "nothing written";
  }
}

TEST_F(JobRecordsTest, ARowWithADamagedStartIsShownMarkedDamaged) {
  insertJob("job-damaged", "completed", "20X6-10-25T02:40:00.000");
  CliRun run = cli({"backup", "list"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("No backup jobs found"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("job-damaged"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("damaged"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("20X6-10-25T02:40:00"), std::string::npos) << run.out;

  run = cli({"backup", "list", "--json"});
  const Json listed = parseJson(run.out);
  ASSERT_EQ(listed["unreadable_jobs"].size(), 1U) << run.out;
  EXPECT_EQ(listed["unreadable_jobs"][0]["id"], "job-damaged");

  run = cli({"status"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("Never"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Last Backup:  damaged record"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("completed (damaged)"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace corvane::clitest
