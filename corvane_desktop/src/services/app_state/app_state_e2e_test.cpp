// The application state in the test process on a real event loop, beside a
// real background runner ("--service") on one database: toasts for the
// runner's runs, stale rows after a kill -9, and due slots that run once
// across the window and the runner.
#include <random>

#include "testkit/app_state_e2e_test_fixture.h"

namespace corvane::clitest {
namespace {

using std::chrono::seconds;

class AppStateE2eTest : public AppStateE2eBed {
 protected:
  void SetUp() override {
    AppStateE2eBed::SetUp();
    source_ = folder("source");
    dest_ = folder("dest");
    writeFile(source_ / "a.txt", "alpha");
  }

  // Fills in what a test leaves out: the source and destination folders are used only when extra
  // names none. The id and name arguments replace those in extra.
  void saveSet(const std::string& id, const std::string& name, BackupSetFields extra = {}) {
    extra.id = id;
    extra.name = name;
    if (extra.includePaths.empty()) extra.includePaths = {source_.string()};
    if (extra.destinations.empty()) extra.destinations = {DestinationConfig(BackupDestination::localPc, dest_.string())};
    db().saveBackupSet(BackupSet(extra));
  }

  void bigFile(std::size_t kib) {
    // The fixed seed gives the same bytes on each run. Random bytes hardly compress, so the file
    // keeps its size and the bandwidth limit has something to slow down.
    std::mt19937 random(7);
    std::string bytes(kib * 1024, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    writeFile(source_ / "big.bin", bytes);
  }

  fs::path source_, dest_;
};

TEST_F(AppStateE2eTest, AServiceRunGivesOneStartedAndOneCompletedToastAndCountsAsActive) {
  bigFile(300);
  // The limit stretches the copy of the 300 KiB file, so that the run can be seen while it is
  // still active.
  saveSet("slow", "Slow", {.scheduleType = "manual", .bandwidthLimitKbps = 1600});
  // Polling every 100 ms lets the window notice the runner's row during the run. A poll that came
  // only after the end could not show the active state.
  startState({.firstPoll = std::chrono::milliseconds(100), .pollPeriod = std::chrono::milliseconds(100)});
  queueRun("slow");
  Spawned service = startService();
  // The state belongs to the loop's thread, so the test reads it through onLoop. waitFor repeats
  // the question until it holds or the time is up.
  ASSERT_TRUE(waitFor([&] { return onLoop([&] { return state_->hasActiveJobs(); }); }, seconds(30)))
      << service.output();
  ASSERT_TRUE(waitFor([&] { return !jobsOf("slow").empty() && jobsOf("slow").front().status() == "completed"; },
                      seconds(60)))
      << service.output();
  // The row turns completed in the database before the window's next poll sees it, so the second
  // toast may come a little later. The exact comparison below also fails on a toast too many.
  ASSERT_TRUE(waitFor([&] { return toasts().size() >= 2; }, seconds(10)));
  EXPECT_EQ(toasts(), (std::vector<std::string>{
                          "Scheduled backup started | Slow is being backed up by the background service.",
                          "Scheduled backup completed | Slow finished successfully."}));
  EXPECT_FALSE(onLoop([&] { return state_->hasActiveJobs(); }));
}

TEST_F(AppStateE2eTest, StartUpFailsTheRowOfAKilledRunAndLeavesALiveRunAlone) {
  bigFile(300);
  saveSet("slow", "Slow", {.scheduleType = "manual", .bandwidthLimitKbps = 800});
  queueRun("slow");
  Spawned killed = startService("killed");
  // The kill must hit a run whose row already says running, or there would be no stale row for the
  // start to repair.
  ASSERT_TRUE(waitFor([&] { return !jobsOf("slow").empty() && jobsOf("slow").front().status() == "running"; },
                      seconds(30)))
      << killed.output();
  killNow(killed);
  // Started only after the kill, so that the row's owner is gone when the window looks at it.
  startState();
  EXPECT_EQ(jobsOf("slow").front().status(), "failed");
  EXPECT_EQ(jobsOf("slow").front().errorMessage().value_or(""), "App was closed while running");

  // A live run of the runner: a second window start leaves its row alone.
  saveSet("slow2", "Slow2", {.scheduleType = "manual", .bandwidthLimitKbps = 800});
  queueRun("slow2");
  Spawned live = startService("live");
  ASSERT_TRUE(waitFor([&] { return !jobsOf("slow2").empty() && jobsOf("slow2").front().status() == "running"; },
                      seconds(30)))
      << live.output();
  // Runs the start-up steps again on the state that is already there, this time beside a runner
  // that is alive.
  onLoop([&] { state_->initialize(); });
  EXPECT_EQ(jobsOf("slow2").front().status(), "running");
  // Unlike the kill above, this asks the runner to end: it exits with 0 and its run is expected to
  // be completed, not cut off.
  stopService(live);
  EXPECT_EQ(waitExit(live), 0) << live.output();
  EXPECT_EQ(jobsOf("slow2").front().status(), "completed");
}

TEST_F(AppStateE2eTest, EachDueSlotRunsOnceAcrossTheWindowAndTheService) {
  // A daily time of 00:00 has already passed at whatever hour the test runs, so all six sets are
  // due at once.
  for (int i = 0; i < 6; ++i) saveSet("due" + std::to_string(i), "Due " + std::to_string(i), {.scheduleType = "daily", .scheduleTime = "00:00"});
  db().saveSetting("access_token", "access");
  db().saveSetting("device_id", "0a1b2c3d-0000-4000-8000-00000000abcd");
  // The runner and the window are up together on one database, so both may reach for the same six
  // slots.
  Spawned service = startService();
  startState();
  ASSERT_TRUE(waitFor(
      [&] {
        for (int i = 0; i < 6; ++i) {
          const auto jobs = jobsOf("due" + std::to_string(i));
          // Waiting goes on while a set has no job or its latest one still runs. Any other status
          // ends the wait, a failed run included, since the test counts runs and not successes.
          if (jobs.empty() || jobs.front().status() == "running") return false;
        }
        return true;
      },
      seconds(60)))
      << service.output();
  // Another pass of each: nothing more runs. The window's pass reads on the
  // database lane and ends on a later turn of the loop.
  const auto noPass = [&] { return onLoop([&] { return !state_->scheduler().passInProgress(); }); };
  ASSERT_TRUE(waitFor(noPass, seconds(30)));
  // Asked for after the earlier pass has ended. The wait that follows lets this pass finish too,
  // so a wrong second run would have had its chance before the counting.
  onLoop([&] { state_->scheduler().check(); });
  ASSERT_TRUE(waitFor(noPass, seconds(30)));
  // Six sets with one daily slot each make six claims. The pattern leaves out locks with other
  // kinds of key.
  const auto claims = db().db().query("SELECT backup_set_id, locked_by FROM scheduler_locks WHERE schedule_key LIKE 'daily:%'");
  EXPECT_EQ(claims.size(), 6u);
  // Two jobs for one set would mean that its slot ran twice, for example once in the window and
  // once in the runner.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(jobsOf("due" + std::to_string(i)).size(), 1u) << i;
  stopService(service);
  EXPECT_EQ(waitExit(service), 0) << service.output();
}

}  // namespace
}  // namespace corvane::clitest
