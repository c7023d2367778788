// The application state in the test process on a real event loop, beside a
// real background runner ("--service") on one database: toasts for the
// runner's runs, stale rows after a kill -9, and due slots that run once
// across the window and the runner.
#include <future>
#include <random>

#include "cli/process_bed_for_tests.h"
#include "services/app_state/app_state.h"
#include "services/notifications/recording_notification_sink.h"
#include "services/runtime/thread_executor.h"
#include "services/runtime/thread_loop.h"

namespace corvane::clitest {
namespace {

using std::chrono::seconds;

class AppStateE2eTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    source_ = folder("source");
    dest_ = folder("dest");
    writeFile(source_ / "a.txt", "alpha");
    loopThread_ = std::thread([this] { loop_.run(); });
  }
  void TearDown() override {
    if (state_) {
      onLoop([&] { state_->dispose(); });
      // Runs of the window end before the state goes.
      waitFor([&] { return onLoop([&] { return state_->activeJobs().empty(); }); }, seconds(60));
      onLoop([&] { state_.reset(); });
    }
    loop_.stop();
    loopThread_.join();
    for (const Spawned& s : services_)
      if (::kill(s.pid, 0) == 0) killNow(s);
    CliTest::TearDown();
  }

  template <typename Fn>
  auto onLoop(Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    loop_.post([&task] { task(); });
    return result.get();
  }

  void startState(AppStateTimings timings = {}) {
    onLoop([&] {
      AppStateDeps deps{.loop = loop_, .clock = runtime::SystemClock::instance(), .executor = executor_, .db = db(),
                        .runners = runners_, .notifications = notifications_};
      state_ = std::make_unique<AppState>(std::move(deps), timings);
      state_->initialize();
    });
  }

  Spawned startService(const std::string& name = "service") {
    ::setenv("CORVANE_SERVICE_PASS_MS", "200", 1);
    Spawned s = spawnCli({"--service"}, scratch() / "procs", name);
    ::unsetenv("CORVANE_SERVICE_PASS_MS");
    services_.push_back(s);
    return s;
  }

  void saveSet(const std::string& id, const std::string& name, BackupSetFields extra = {}) {
    extra.id = id;
    extra.name = name;
    if (extra.includePaths.empty()) extra.includePaths = {source_.string()};
    if (extra.destinations.empty()) extra.destinations = {DestinationConfig(BackupDestination::localPc, dest_.string())};
    db().saveBackupSet(BackupSet(extra));
  }

  void bigFile(std::size_t kib) {
    std::mt19937 random(7);
    std::string bytes(kib * 1024, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    writeFile(source_ / "big.bin", bytes);
  }

  void queueRun(const std::string& setId) {
    db().db().execute("INSERT INTO service_commands (command, payload) VALUES (?, ?)",
                      {"run_backup", R"({"set_id":")" + setId + R"("})"});
  }

  std::vector<BackupJob> jobsOf(const std::string& setId) {
    std::vector<BackupJob> out;
    for (const BackupJob& j : db().getBackupJobs(200))
      if (j.backupSetId() == setId) out.push_back(j);
    return out;
  }

  std::vector<std::string> toasts() {
    std::vector<std::string> out;
    for (const auto& n : sink_->shown()) out.push_back(n.title + " | " + n.body);
    return out;
  }

  fs::path source_, dest_;
  std::vector<Spawned> services_;
  runtime::ThreadLoop loop_;
  std::thread loopThread_;
  runtime::ThreadExecutor executor_{4};
  RunnerFactory runners_ = defaultRunnerFactory();
  std::shared_ptr<RecordingNotificationSink> sink_ = std::make_shared<RecordingNotificationSink>();
  NotificationsService notifications_{sink_};
  std::unique_ptr<AppState> state_;
};

TEST_F(AppStateE2eTest, AServiceRunGivesOneStartedAndOneCompletedToastAndCountsAsActive) {
  bigFile(300);
  saveSet("slow", "Slow", {.scheduleType = "manual", .bandwidthLimitKbps = 1600});
  startState({.firstPoll = std::chrono::milliseconds(100), .pollPeriod = std::chrono::milliseconds(100)});
  queueRun("slow");
  Spawned service = startService();
  ASSERT_TRUE(waitFor([&] { return onLoop([&] { return state_->hasActiveJobs(); }); }, seconds(30)))
      << service.output();
  ASSERT_TRUE(waitFor([&] { return !jobsOf("slow").empty() && jobsOf("slow").front().status() == "completed"; },
                      seconds(60)))
      << service.output();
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
  ASSERT_TRUE(waitFor([&] { return !jobsOf("slow").empty() && jobsOf("slow").front().status() == "running"; },
                      seconds(30)))
      << killed.output();
  killNow(killed);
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
  onLoop([&] { state_->initialize(); });
  EXPECT_EQ(jobsOf("slow2").front().status(), "running");
  ::kill(live.pid, SIGINT);
  EXPECT_EQ(waitExit(live), 0) << live.output();
  EXPECT_EQ(jobsOf("slow2").front().status(), "completed");
}

TEST_F(AppStateE2eTest, EachDueSlotRunsOnceAcrossTheWindowAndTheService) {
  for (int i = 0; i < 6; ++i) saveSet("due" + std::to_string(i), "Due " + std::to_string(i), {.scheduleType = "daily", .scheduleTime = "00:00"});
  db().saveSetting("access_token", "access");
  db().saveSetting("device_id", "0a1b2c3d-0000-4000-8000-00000000abcd");
  Spawned service = startService();
  startState();
  ASSERT_TRUE(waitFor(
      [&] {
        for (int i = 0; i < 6; ++i) {
          const auto jobs = jobsOf("due" + std::to_string(i));
          if (jobs.empty() || jobs.front().status() == "running") return false;
        }
        return true;
      },
      seconds(60)))
      << service.output();
  // Another pass of each: nothing more runs.
  onLoop([&] { state_->scheduler().check(); });
  const auto claims = db().db().query("SELECT backup_set_id, locked_by FROM scheduler_locks WHERE schedule_key LIKE 'daily:%'");
  EXPECT_EQ(claims.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(jobsOf("due" + std::to_string(i)).size(), 1u) << i;
  ::kill(service.pid, SIGINT);
  EXPECT_EQ(waitExit(service), 0);
}

}  // namespace
}  // namespace corvane::clitest
