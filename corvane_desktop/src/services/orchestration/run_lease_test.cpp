// Whether a holder named by a pid (and, where kept, its process start) is
// still there: one rule for the run lease in the database and the store lock
// on a destination. A pid that another process took after the holder died (a
// crash, a reboot) does not keep either held.
#include "services/orchestration/run_lease.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/errors.h"
#include "platform/process_liveness.h"
#include "services/housekeeping/lock_records.h"
#include "services/orchestration/orchestration_test_fixture.h"
#include "services/storage/local_backend.h"

namespace corvane::testing {
namespace {

// A child that waits until it is killed: a live process unrelated to any run.
class PausedChild {
 public:
  PausedChild() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~PausedChild() { end(); }
  PausedChild(const PausedChild&) = delete;
  PausedChild& operator=(const PausedChild&) = delete;

  pid_t pid() const { return pid_; }
  std::uint64_t start() const { return processStartTime(pid_).value_or(0); }
  // Killed and reaped: its pid names no process.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class RunLeaseTest : public OrchestrationTest {};

TEST_F(RunLeaseTest, AHolderIsAliveOnlyWhileItsPidRunsTheProcessThatStartedThen) {
  struct Case {
    const char* name;
    bool endIt;              // the holder's process is gone
    std::int64_t startShift;  // added to the live process's start
    bool startRecorded;
    bool alive;
  };
  const std::vector<Case> cases = {
      {"pid gone", true, 0, true, false},
      {"pid alive, same start", false, 0, true, true},
      {"pid alive, other start (reused)", false, 1, true, false},
      {"no start recorded (an older version's holder)", false, 0, false, true},
  };
  const BackupSet set({.id = "set-1", .name = "Docs"});
  LocalBackend destination(scratch() / "dest", "Local PC");
  const std::string prefix = locksPrefix("u1", "set-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PausedChild holder;
    ASSERT_GT(holder.pid(), 0);
    const std::int64_t pid = holder.pid();
    const std::uint64_t realStart = holder.start();
    ASSERT_NE(realStart, 0u);
    const std::uint64_t start = c.startRecorded ? realStart + static_cast<std::uint64_t>(c.startShift) : 0;
    if (c.endIt) holder.end();

    // The run lease, as its row names the holder.
    const std::string owner =
        c.startRecorded ? "cli@" + std::to_string(start) + "-" + std::to_string(pid) : "cli-" + std::to_string(pid);
    EXPECT_EQ(RunLease::ownerPid(owner), pid);
    EXPECT_EQ(RunLease::ownerStart(owner), start);
    EXPECT_EQ(RunLease::holderIsAlive(owner), c.alive);
    db_.db().execute("DELETE FROM scheduler_locks");
    db_.db().insert("scheduler_locks", Json{{"backup_set_id", set.id()},
                                            {"schedule_key", kRunLeaseKey},
                                            {"locked_by", owner},
                                            {"locked_at", utcIsoString(clock_.now())}});
    EXPECT_EQ(RunLease::liveHolder(db_, set.id()),
              c.alive ? std::optional<std::string>("cli-" + std::to_string(pid)) : std::nullopt);
    if (c.alive) {
      EXPECT_THROW(RunLease::acquire(db_, set, RunLease::ownerFor("gui"), clock_.now()), StateError);
    } else {
      std::unique_ptr<RunLease> lease = RunLease::acquire(db_, set, RunLease::ownerFor("gui"), clock_.now());
      EXPECT_TRUE(lease->held());
    }

    // The store lock of the same holder, on a destination.
    std::filesystem::remove_all(scratch() / "dest");
    LockRecord record{lockKeyFor(prefix, StoreLockKind::backup, "run", "00000000deadbeef"),
                      StoreLockKind::backup,
                      localHostName(),
                      pid,
                      "run",
                      0,
                      localBootId(),
                      start};
    ASSERT_TRUE(destination.put(record.key, toBytes(lockBody(record))));
    const LockSurvey survey = surveyLocks(destination, prefix, 0, std::chrono::minutes(30));
    ASSERT_TRUE(survey.complete) << survey.detail;
    EXPECT_EQ(survey.fresh.size(), c.alive ? 1u : 0u);
    EXPECT_EQ(survey.stale.size(), c.alive ? 0u : 1u);
  }
}

// A lease this process takes names it with its start; so do the holders of
// the other leases kept in the database.
TEST_F(RunLeaseTest, ALeaseNamesItsHolderWithItsProcessStart) {
  const std::uint64_t start = processStartTime(::getpid()).value_or(0);
  ASSERT_NE(start, 0u);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(RunLease::holderText("cli-" + pid), "cli@" + std::to_string(start) + "-" + pid);
  EXPECT_EQ(RunLease::holderText("report-retry-" + pid), "report-retry@" + std::to_string(start) + "-" + pid);
  // Another process's owner text, or one stamped already, is kept as it is.
  EXPECT_EQ(RunLease::holderText("cli-999999999"), "cli-999999999");
  EXPECT_EQ(RunLease::holderText("cli@5-" + pid), "cli@5-" + pid);
  // Messages name the holder without its start, as they always did.
  EXPECT_EQ(RunLease::shownOwner("report-retry@5-42"), "report-retry-42");
  EXPECT_EQ(RunLease::shownOwner("cli-42"), "cli-42");
  std::unique_ptr<RunLease> lease =
      RunLease::acquire(db_, BackupSet({.id = "set-1", .name = "Docs"}), "cli-" + pid, clock_.now());
  EXPECT_EQ(db_.db().query("SELECT locked_by FROM scheduler_locks")[0]["locked_by"],
            "cli@" + std::to_string(start) + "-" + pid);
  EXPECT_TRUE(lease->held());
}

}  // namespace
}  // namespace corvane::testing
