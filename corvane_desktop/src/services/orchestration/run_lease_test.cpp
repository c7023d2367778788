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
#include "platform/installation_id.h"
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
  enum class Form { holder, olderWithStart, oldest };
  struct Case {
    const char* name;
    Form form;
    bool endIt;               // the holder's process is gone
    std::int64_t startShift;  // added to the live process's start
    std::chrono::minutes age;  // how long ago the row and the lock were written
    bool alive;
  };
  using std::chrono::minutes;
  const std::vector<Case> cases = {
      {"pid gone", Form::holder, true, 0, minutes(0), false},
      {"pid alive, same start, written long ago", Form::holder, false, 0, minutes(600), true},
      {"pid alive, other start (reused)", Form::holder, false, 1, minutes(0), false},
      {"older form: pid gone", Form::olderWithStart, true, 0, minutes(0), false},
      {"older form: pid alive, same start", Form::olderWithStart, false, 0, minutes(600), true},
      {"older form: pid alive, other start", Form::olderWithStart, false, 1, minutes(0), false},
      // The oldest form names no start: its pid holds only while its time is recent.
      {"oldest form: pid alive, written just now", Form::oldest, false, 0, minutes(0), true},
      {"oldest form: pid alive, written 31 minutes ago", Form::oldest, false, 0, minutes(31), false},
  };
  const BackupSet set({.id = "set-1", .name = "Docs"});
  LocalBackend destination(scratch() / "dest", "Local PC");
  const std::string prefix = locksPrefix("u1", "set-1");
  const ProcessHolder me = thisProcessHolder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PausedChild holder;
    ASSERT_GT(holder.pid(), 0);
    const std::int64_t pid = holder.pid();
    const std::uint64_t realStart = holder.start();
    ASSERT_NE(realStart, 0u);
    const std::uint64_t start = c.form == Form::oldest ? 0 : realStart + static_cast<std::uint64_t>(c.startShift);
    if (c.endIt) holder.end();
    const SystemTime written = std::chrono::system_clock::now() - c.age;

    // The run lease, as its row names the holder.
    const ProcessHolder named{me.installation, me.boot, pid, start};
    const std::string owner = c.form == Form::holder           ? "cli@" + holderTag(named) + "-" + std::to_string(pid)
                              : c.form == Form::olderWithStart ? "cli@" + std::to_string(start) + "-" + std::to_string(pid)
                                                               : "cli-" + std::to_string(pid);
    EXPECT_EQ(RunLease::ownerPid(owner), pid);
    EXPECT_EQ(RunLease::ownerStart(owner), start);
    EXPECT_EQ(RunLease::holderIsAlive(owner, written), c.alive);
    db_.db().execute("DELETE FROM scheduler_locks");
    db_.db().insert("scheduler_locks", Json{{"backup_set_id", set.id()},
                                            {"schedule_key", kRunLeaseKey},
                                            {"locked_by", owner},
                                            {"locked_at", utcIsoString(written)}});
    EXPECT_EQ(RunLease::liveHolder(db_, set.id()),
              c.alive ? std::optional<std::string>("cli-" + std::to_string(pid)) : std::nullopt);
    const SystemTime now = std::chrono::system_clock::now();
    if (c.alive) {
      EXPECT_THROW(RunLease::acquire(db_, set, RunLease::ownerFor("gui"), now), StateError);
    } else {
      std::unique_ptr<RunLease> lease = RunLease::acquire(db_, set, RunLease::ownerFor("gui"), now);
      EXPECT_TRUE(lease->held());
    }

    // The store lock of the same holder, on a destination.
    std::filesystem::remove_all(scratch() / "dest");
    LockRecord record{lockKeyFor(prefix, StoreLockKind::backup, "run", "00000000deadbeef"),
                      StoreLockKind::backup,
                      localHostName(),
                      pid,
                      "run",
                      epochMillis(written),
                      localBootId(),
                      start,
                      c.form == Form::holder ? me.installation : std::string()};
    ASSERT_TRUE(destination.put(record.key, toBytes(lockBody(record))));
    const LockSurvey survey = surveyLocks(destination, prefix, epochMillis(now), std::chrono::minutes(30));
    ASSERT_TRUE(survey.complete) << survey.detail;
    EXPECT_EQ(survey.fresh.size(), c.alive ? 1u : 0u);
    EXPECT_EQ(survey.stale.size(), c.alive ? 0u : 1u);
  }
}

// A lease this process takes names it in the one holder form; so do the
// holders of the other leases kept in the database. Older versions still
// find the pid after the last "-".
TEST_F(RunLeaseTest, ALeaseNamesItsHolderInTheOneHolderForm) {
  const std::string pid = std::to_string(::getpid());
  const std::string tag = holderTag(thisProcessHolder());
  EXPECT_EQ(RunLease::holderText("cli-" + pid), "cli@" + tag + "-" + pid);
  EXPECT_EQ(RunLease::holderText("report-retry-" + pid), "report-retry@" + tag + "-" + pid);
  EXPECT_EQ(RunLease::ownerPid("cli@" + tag + "-" + pid), ::getpid());
  EXPECT_EQ(RunLease::ownerStart("cli@" + tag + "-" + pid), thisProcessHolder().start);
  // Another process's owner text, or one stamped already, is kept as it is.
  EXPECT_EQ(RunLease::holderText("cli-999999999"), "cli-999999999");
  EXPECT_EQ(RunLease::holderText("cli@5-" + pid), "cli@5-" + pid);
  // Messages name the holder without its start, as they always did.
  EXPECT_EQ(RunLease::shownOwner("report-retry@5-42"), "report-retry-42");
  EXPECT_EQ(RunLease::shownOwner("report-retry@" + tag + "-42"), "report-retry-42");
  EXPECT_EQ(RunLease::shownOwner("cli-42"), "cli-42");
  std::unique_ptr<RunLease> lease =
      RunLease::acquire(db_, BackupSet({.id = "set-1", .name = "Docs"}), "cli-" + pid, clock_.now());
  EXPECT_EQ(db_.db().query("SELECT locked_by FROM scheduler_locks")[0]["locked_by"], "cli@" + tag + "-" + pid);
  EXPECT_TRUE(lease->held());
}

}  // namespace
}  // namespace corvane::testing
