// The background runner ("--service") as a real process on an unlucky
// machine: its machine folder read-only, or its disk full when a set's slot
// comes. The mount cases run in a mount namespace of the test's own
// (unshare -m), gone with it, and are skipped where the test may not mount.
#include <sys/stat.h>

#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {
namespace {

constexpr const char* kUnshare = "/usr/bin/unshare";

class ServiceRunnerFaultsE2eTest : public CliTest {
 protected:
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// Runs "$@" with the folder $1 mounted read-only. Exit 77: no mount here.
constexpr const char* kReadOnlyRun = R"SH(
set -u
dir=$1; shift
mount --bind "$dir" "$dir" && mount -o remount,bind,ro "$dir" || exit 77
exec "$@"
)SH";

// A machine folder the runner may not write is no runner already there: it
// names the lock file and the cause and exits 1, leaving no lock behind.
TEST_F(ServiceRunnerFaultsE2eTest, ARunnerThatCannotMakeItsLockFileSaysWhyAndExits1) {
  const fs::path machine = folder("programdata/Corvane");
  const fs::path lock = machine / "service.lock";
  struct Case {
    const char* name;
    bool mount;
    const char* cause;
  };
  for (const Case& c : {Case{"folder without write rights", false, "Permission denied"},
                        Case{"folder mounted read-only", true, "Read-only file system"}}) {
    SCOPED_TRACE(c.name);
    CliRun run;
    const std::map<std::string, std::string> env = {{"CORVANE_SERVICE_PASS_MS", "200"}};
    if (c.mount) {
      if (!fs::exists(kUnshare)) GTEST_SKIP() << "unshare is not installed";
      run = runProgram(kUnshare, {"-m", "/bin/sh", "-c", kReadOnlyRun, "sh", machine.string(), executable().string(),
                                  "--service"},
                       scratch(), "", env);
      if (run.exitCode == 77) GTEST_SKIP() << "no read-only mount can be made here";
    } else {
      ASSERT_EQ(::chmod(machine.c_str(), 0555), 0);
      run = cli({"--service"}, "", env, /*withoutFileOverride=*/true);
      ::chmod(machine.c_str(), 0700);
    }
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("Cannot start: the lock file " + lock.string() + " cannot be created: " + c.cause),
              std::string::npos)
        << run.err;
    EXPECT_EQ((run.out + run.err).find("already running"), std::string::npos) << run.out << run.err;
    EXPECT_EQ((run.out + run.err).find("Service started"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(lock));
  }
}

// One scheduled slot with the machine folder's disk full: the runner holds
// the database open, the disk fills to `left` KiB, and the set turns due
// (its last run cleared by another process). After a few passes the space
// comes back. Writes service.out, service.err, jobs.json and claims.txt into
// `out`; update.failed when clearing the last run found no room. Exit 77: no
// tmpfs here.
constexpr const char* kFullAtTheSlot = R"SH(
set -u
out=$1; left=$2; exe=$3; src=$4; store=$5
db="$PROGRAMDATA/Corvane/corvane.db"
q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
# Polls a condition about every 0.1 s for at most $1 tenths of a second.
until_() { n=$1; shift; while [ "$n" -gt 0 ]; do eval "$@" && return 0; sleep 0.1; n=$((n - 1)); done; return 1; }
mount -t tmpfs -o size=4m tmpfs "$PROGRAMDATA" || exit 77
"$exe" sets create file S1 --source "$src" --dest local --local-path "$store" > "$out/create.out" 2>&1 || exit 78
# Daily at 00:00 and run just now: not due until its last run is cleared.
q "UPDATE backup_sets SET schedule_type = 'daily', schedule_time = '00:00',
   last_run = strftime('%Y-%m-%dT%H:%M:%f', 'now', 'localtime')" || exit 79
CORVANE_SERVICE_PASS_MS=200 "$exe" --service > "$out/service.out" 2> "$out/service.err" &
pid=$!
q "INSERT INTO service_commands (command) VALUES ('ping')"
until_ 300 '[ "$(q "SELECT status FROM service_commands")" = done ]' || exit 80
avail=$(df --output=avail -B1 "$PROGRAMDATA" | tail -1)
head -c $((avail - left * 1024)) /dev/zero > "$PROGRAMDATA/filler" 2>/dev/null
q "UPDATE backup_sets SET last_run = NULL" || : > "$out/update.failed"
# A few passes meet the full disk: three that could not claim the slot or
# start its run (or the run got through after all), however slow the machine.
faults() { grep -c "failed to start S1\|could not claim S1\|taking back its own claim of S1" "$out/service.out"; }
until_ 300 '[ "$(faults)" -ge 3 ] || grep -q "Backup S1 finished" "$out/service.out"'
rm -f "$PROGRAMDATA/filler"
until_ 300 'grep -q "Backup S1 finished" "$out/service.out"'
kill -INT $pid; wait $pid
"$exe" backup list --json > "$out/jobs.json" 2>/dev/null
q "SELECT schedule_key FROM scheduler_locks WHERE schedule_key != 'active-run'" > "$out/claims.txt"
exit 0
)SH";

// The runner's own claim of a start that failed (its lease or running row
// found no room, and giving the claim back found none either) is its own on
// the next passes: once the space is back the set runs in the same slot.
// The failed start is an error in the log and a failed job row, once.
TEST_F(ServiceRunnerFaultsE2eTest, AStartThatFailedOnAFullDiskRunsInTheSameSlotOnceSpaceIsBack) {
  if (!fs::exists(kUnshare)) GTEST_SKIP() << "unshare is not installed";
  const fs::path source = folder("src");
  writeFile(source / "a.txt", "hello\n");
  int claimKept = 0;
  // Which write finds no room first depends on the database's pages: a
  // range of fill levels meets the one where the claim is written and its
  // giving back is not.
  for (int left = 12; left <= 24; left += 4) {
    SCOPED_TRACE("KiB left: " + std::to_string(left));
    const fs::path run = folder("full-" + std::to_string(left));
    const fs::path machine = run / "machine";
    fs::create_directories(machine);
    const CliRun scenario = runProgram(kUnshare,
                                       {"-m", "/bin/sh", "-c", kFullAtTheSlot, "sh", run.string(),
                                        std::to_string(left), executable().string(), source.string(),
                                        (run / "store").string()},
                                       scratch(), "", {{"PROGRAMDATA", machine.string()}});
    if (scenario.exitCode == 77) GTEST_SKIP() << "no tmpfs can be mounted here";
    ASSERT_EQ(scenario.exitCode, 0) << scenario.out << scenario.err << readFile(run / "create.out");
    if (fs::exists(run / "update.failed")) continue;  // the set never turned due
    const std::string out = readFile(run / "service.out");
    const std::string err = readFile(run / "service.err");
    // A run that started and could not record its end is another fault.
    if (err.find("but its record could not be written") != std::string::npos) continue;
    // Never taken for another process's claim, and run in the slot.
    EXPECT_EQ(out.find("another process already claimed it"), std::string::npos) << out;
    EXPECT_EQ(out.find("already claimed"), std::string::npos) << out;
    EXPECT_NE(out.find("Backup S1 finished"), std::string::npos) << out << err;
    const std::vector<std::string> claims = lines(readFile(run / "claims.txt"));
    ASSERT_EQ(claims.size(), 1u) << readFile(run / "claims.txt");
    EXPECT_EQ(claims[0].rfind("daily:", 0), 0u) << claims[0];
    const Json jobs = parseJson(readFile(run / "jobs.json"))["jobs"];
    int completed = 0, failedStarts = 0;
    for (const Json& job : jobs) {
      completed += job.value("status", "") == "completed";
      const std::string error = job["error_message"].is_string() ? job["error_message"].get<std::string>() : "";
      if (job.value("status", "") == "failed" &&
          error.rfind("The scheduled backup (" + claims[0] + ") could not start: ", 0) == 0) {
        ++failedStarts;
        EXPECT_NE(error.find("full"), std::string::npos) << error;
      }
    }
    EXPECT_EQ(completed, 1) << jobs.dump();
    if (out.find("failed to start S1") == std::string::npos) continue;
    // The failed start said loudly, once.
    EXPECT_EQ(count(err, "[ERROR] Backup S1 failed to start (" + claims[0] + "): "), 1u) << err;
    EXPECT_EQ(failedStarts, 1) << jobs.dump();
    if (out.find("could not give back the claim of S1") != std::string::npos) ++claimKept;
  }
  EXPECT_GT(claimKept, 0) << "no fill level kept the runner's claim";
}

}  // namespace
}  // namespace corvane::clitest
