// Nothing that blocks runs on the state's loop, and a safe quit: the manual
// loop on the test's thread with a real executor whose workers record where
// each port was called. Every blocking call (keystore unlock, service probe,
// connectivity test, autostart, notifications, power action) runs off the
// loop and answers on it; cancelAllAndWhenDone ends this state's runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "services/app_state/app_state_test_fixture.h"
#include "services/runtime/thread_executor.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Which thread each named call ran on.
class ThreadLog {
 public:
  void mark(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.emplace(what, std::this_thread::get_id());
  }
  bool has(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.count(what) > 0;
  }
  std::map<std::string, std::thread::id> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::thread::id> seen_;
};

struct ThreadSeams : PowerActionsService, AutostartService, ServiceStatusProbe, NotificationSink {
  explicit ThreadSeams(ThreadLog& log) : log(log) {}
  ThreadLog& log;
  void execute(PowerAction) override { log.mark("power action"); }
  void setEnabled(bool) override { log.mark("autostart"); }
  ServiceStatus status() override {
    log.mark("service probe");
    return ServiceStatus{.installed = true, .state = "running", .message = std::nullopt};
  }
  void show(const std::string& title, const std::string&) override { log.mark("notification " + title); }
};

// A runner that holds its run until it is cancelled or released.
struct HeldRuns {
  std::mutex mu;
  std::condition_variable wake;
  bool released = false;
  bool honourCancel = true;
  std::atomic<int> started{0};

  RunnerResult run(const RunnerRequest& request) {
    ++started;
    std::unique_lock<std::mutex> lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    while (!released && !(honourCancel && request.cancelToken && request.cancelToken->isCancelled())) {
      if (wake.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + milliseconds(5))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline)
        break;
    }
    RunnerResult r;
    r.success = released;
    if (!released) r.errorMessage = "cancelled by user";
    return r;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
    }
    wake.notify_all();
  }
};

class AppStateThreadsTest : public AppStateTest {
 protected:
  void TearDown() override {
    held_.release();
    if (state_) {
      pumpUntil([&] { return state_->runningCount() == 0; });
      state_->dispose();
      loop_.runUntilIdle();
      state_.reset();
    }
    workers_.reset();  // joins the workers before the database goes
    AppStateTest::TearDown();
  }

  AppState& threadedState() {
    notifications_ = std::make_shared<NotificationsService>(std::shared_ptr<NotificationSink>(&ports_, [](auto*) {}));
    runners_.add(RunnerKind{.backupType = "held", .runOne = [this](const RunnerRequest& r, std::shared_ptr<BackupBackend>) {
                              return held_.run(r);
                            }});
    AppStateDeps deps{.loop = loop_, .clock = clock_, .executor = *workers_, .db = db_, .runners = runners_,
                      .notifications = *notifications_};
    deps.apiClientFactory = [this](const AppSettings& s, LocalDb&, BackupApiClientOptions callbacks) {
      callbacks.baseUrl = s.supabaseUrl.value_or("http://backend.test/functions/v1");
      callbacks.transport = transport_;
      return std::make_unique<BackupApiClient>(std::move(callbacks));
    };
    deps.restReader = [](const std::string&, const std::vector<std::pair<std::string, std::string>>&) {
      return RestReply{200, "[]"};
    };
    deps.powerActions = &ports_;
    deps.autostart = &ports_;
    deps.serviceManager = &ports_;
    deps.capabilities = &capabilities_;
    deps.powerActionDelay = milliseconds(0);
    deps.work.unlockKeystore = [this] { log_.mark("keystore unlock"); };
    deps.work.connectivityTest = [this](LocalDb&) {
      log_.mark("connectivity test");
      ConnectivityResult r;
      r.success = true;
      return r;
    };
    state_ = std::make_unique<AppState>(std::move(deps));
    state_->addListener([this] { log_.mark("listener"); });
    return *state_;
  }

  // Runs the loop's tasks (and timers due now) until `done`, for at most 20 s.
  template <typename Pred>
  bool pumpUntil(Pred done) {
    // A deadline, not a wait: generous, since the whole-process CI stage runs
    // this beside other heavy executables.
    const auto deadline = std::chrono::steady_clock::now() + seconds(90);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (loop_.runUntilIdle() == 0) std::this_thread::sleep_for(milliseconds(1));
      loop_.advance(milliseconds(0));
    }
    return true;
  }

  BackupSet heldSet(const std::string& id, const std::string& name) {
    return saveSet(id, name, {.backupType = "held", .scheduleType = "manual"});
  }

  ThreadLog log_;
  ThreadSeams ports_{log_};
  HeldRuns held_;
  std::unique_ptr<runtime::ThreadExecutor> workers_ = std::make_unique<runtime::ThreadExecutor>(8);
};

TEST_F(AppStateThreadsTest, EveryBlockingCallRunsOffTheLoopAndAnswersOnIt) {
  signIn();
  const std::thread::id loopThread = std::this_thread::get_id();
  BackupSet set = heldSet("s1", "Docs");
  AppState& s = threadedState();

  s.initialize();
  // The probe's answer waits for the loop: the status shows the probe under way.
  ASSERT_TRUE(s.serviceStatus());
  EXPECT_EQ(s.serviceStatus()->state, "checking");
  ASSERT_TRUE(pumpUntil([&] { return s.serviceStatus()->state == "running" && log_.has("keystore unlock"); }));

  std::optional<std::thread::id> answeredOn;
  s.runConnectivityTest([&](std::exception_ptr e, const std::optional<ConnectivityResult>& r) {
    EXPECT_FALSE(e);
    EXPECT_TRUE(r && r->success);
    answeredOn = std::this_thread::get_id();
  });
  EXPECT_TRUE(s.isTestingConnectivity());
  ASSERT_TRUE(pumpUntil([&] { return answeredOn.has_value(); }));
  EXPECT_EQ(*answeredOn, loopThread);
  EXPECT_FALSE(s.isTestingConnectivity());
  ASSERT_TRUE(s.lastConnectivityResult());

  s.updateSetting("start_on_boot", "1");
  ASSERT_TRUE(pumpUntil([&] { return log_.has("autostart"); }));

  held_.release();
  s.runBackupWithAction(set, PowerAction::shutdown);
  // The notification before the power action goes through its own queue and
  // the action (no delay here) through another worker: wait for both.
  ASSERT_TRUE(pumpUntil([&] {
    return log_.has("power action") && log_.has("notification Backup Completed") &&
           log_.has("notification Backup Complete");
  }));

  const auto seen = log_.seen();
  for (const char* call : {"keystore unlock", "service probe", "connectivity test", "autostart",
                           "notification Backup Started", "notification Backup Completed",
                           "notification Backup Complete", "power action"}) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(seen.count(call));
    EXPECT_NE(seen.at(call), loopThread);
  }
  EXPECT_EQ(seen.at("listener"), loopThread);
}

TEST_F(AppStateThreadsTest, CancelAllEndsBothRunsCancelledAndCallsBackOnce) {
  signIn();
  BackupSet a = heldSet("s1", "Docs");
  BackupSet b = heldSet("s2", "Photos");
  AppState& s = threadedState();
  s.initialize();
  s.runBackup(a);
  s.runBackup(b);
  ASSERT_TRUE(pumpUntil([&] { return held_.started == 2; }));
  EXPECT_EQ(s.runningCount(), 2u);
  try {
    s.dispose();
    ADD_FAILURE() << "dispose() went through while two runs were live";
  } catch (const StateError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The application state cannot be disposed while 2 of its backups run; cancel them and wait for their "
              "end first");
  }

  int callbacks = 0;
  s.cancelAllAndWhenDone([&] { ++callbacks; }, seconds(30));
  std::exception_ptr refused;
  s.runBackup(heldSet("s3", "Music"), [&](std::exception_ptr e) { refused = e; });
  EXPECT_EQ(errorMessage(refused), "Backups cannot start while the application is quitting");
  ASSERT_TRUE(pumpUntil([&] { return callbacks > 0; }));
  loop_.advance(seconds(60));  // the time-out passing later calls nobody again
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(s.runningCount(), 0u);
  for (const char* id : {"s1", "s2"}) {
    SCOPED_TRACE(id);
    const auto rows = db_.getBackupJobs(50);
    auto row = std::find_if(rows.begin(), rows.end(), [&](const BackupJob& j) { return j.backupSetId() == id; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->status(), "cancelled");
    EXPECT_EQ(row->errorMessage().value_or(""), "Cancelled by user");
  }
  // The lists already show the ends when the callback runs.
  for (const BackupJob& j : s.recentJobs()) EXPECT_EQ(j.status(), "cancelled");
  EXPECT_NO_THROW(s.dispose());
}

TEST_F(AppStateThreadsTest, CancelAllCallsBackAtTheTimeOutWhenARunDoesNotStop) {
  signIn();
  held_.honourCancel = false;  // a runner stuck in a long call
  BackupSet a = heldSet("s1", "Docs");
  AppState& s = threadedState();
  s.initialize();
  s.runBackup(a);
  ASSERT_TRUE(pumpUntil([&] { return held_.started == 1; }));

  int callbacks = 0;
  s.cancelAllAndWhenDone([&] { ++callbacks; }, seconds(10));
  loop_.runUntilIdle();
  loop_.advance(milliseconds(9999));
  EXPECT_EQ(callbacks, 0);
  loop_.advance(milliseconds(1));
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(s.runningCount(), 1u);
  EXPECT_THROW(s.dispose(), StateError);

  // Nothing runs: the callback comes at once.
  held_.release();
  ASSERT_TRUE(pumpUntil([&] { return s.runningCount() == 0; }));
  EXPECT_EQ(callbacks, 1);
  s.cancelAllAndWhenDone([&] { ++callbacks; }, seconds(10));
  EXPECT_EQ(callbacks, 2);
}

TEST_F(AppStateThreadsTest, ApiIsASharedOwnerThatOutlivesASecondInitialize) {
  signIn();
  AppState& s = threadedState();
  s.initialize();
  std::shared_ptr<BackupApiClient> held = s.api();
  ASSERT_TRUE(held);
  s.initialize();
  ASSERT_TRUE(s.api());
  EXPECT_NE(s.api(), held);
  // The old client is whole for whoever still holds it.
  EXPECT_EQ(held->baseUrl(), "http://backend.test/functions/v1");
}

}  // namespace
}  // namespace corvane::testing
