#pragma once
// Test bed of the application state's end-to-end tests: the state in the
// test process on a real event loop (its own thread, a thread executor, the
// real runner factory and a recording notifier) beside real background
// runners ("--service") and command-line processes of the built executable
// on one scratch database. Waiting is polling with deadlines; the bed ends
// the runners it started, by pid.

#include <future>
#include <thread>

#include "services/app_state/app_state.h"
#include "services/notifications/recording_notification_sink.h"
#include "services/runtime/thread_executor.h"
#include "services/runtime/thread_loop.h"
#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {

class AppStateE2eBed : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    loopThread_ = std::thread([this] { loop_.run(); });
  }
  void TearDown() override {
    if (state_) {
      // Runs of the window end before the state goes (dispose refuses a live run).
      waitFor([&] { return onLoop([&] { return state_->runningCount() == 0; }); }, std::chrono::seconds(60));
      onLoop([&] { state_->dispose(); });
      onLoop([&] { state_.reset(); });
    }
    loop_.stop();
    loopThread_.join();
    for (const Spawned& s : services_)
      if (::kill(s.pid, 0) == 0) killNow(s);
    CliTest::TearDown();
  }

  // Runs `fn` on the state's loop and hands back its result.
  template <typename Fn>
  auto onLoop(Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    loop_.post([&task] { task(); });
    return result.get();
  }

  // Builds the state over the scratch database and initialises it.
  void startState(AppStateTimings timings = {}) {
    onLoop([&] {
      AppStateDeps deps{.loop = loop_, .clock = runtime::SystemClock::instance(), .executor = executor_, .db = db(),
                        .runners = runners_, .notifications = notifications_};
      state_ = std::make_unique<AppState>(std::move(deps), timings);
      state_->initialize();
    });
  }

  // A background runner with a 200 ms pass.
  Spawned startService(const std::string& name = "service") {
    ::setenv("CORVANE_SERVICE_PASS_MS", "200", 1);
    Spawned s = spawnCli({"--service"}, scratch() / "procs", name);
    ::unsetenv("CORVANE_SERVICE_PASS_MS");
    services_.push_back(s);
    return s;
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

  std::vector<Spawned> services_;
  runtime::ThreadLoop loop_;
  std::thread loopThread_;
  runtime::ThreadExecutor executor_{4};
  RunnerFactory runners_ = defaultRunnerFactory();
  std::shared_ptr<RecordingNotificationSink> sink_ = std::make_shared<RecordingNotificationSink>();
  NotificationsService notifications_{sink_};
  std::unique_ptr<AppState> state_;
};

}  // namespace corvane::clitest
