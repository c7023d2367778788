// A pause sent by the account backend, end to end: the directive queued at
// the stand-in reaches the window's heartbeat (the application state in this
// process on a real loop), its result goes back, the window closes, and the
// real background runner ("--service") skips the paused sets, then lifts the
// pause when it ends and runs them, with no window running. A set the user
// disabled stays disabled throughout.
//
// The window's clock runs an hour less a few seconds behind the machine's, so
// the directive's one-hour pause ends a few seconds from now for the runner.
#include <future>

#include "account_backend/account_backend_server.h"
#include "api/backend_endpoint.h"
#include "api/supabase_auth.h"
#include "net/curl_http_transport.h"
#include "services/app_state/app_state.h"
#include "services/notifications/recording_notification_sink.h"
#include "services/runtime/thread_executor.h"
#include "services/runtime/thread_loop.h"
#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* kApiKey = "public-anon-key-for-tests";
// Used twice: it sets how far the window's clock lags, and it is added to the last wait's time
// limit.
constexpr auto kPauseEndsIn = seconds(8);

// Only the wall clock is shifted. The monotonic reading is the machine's own, so intervals
// measured with it keep their real length.
class BehindClock : public runtime::Clock {
 public:
  explicit BehindClock(std::chrono::milliseconds behind) : behind_(behind) {}
  SystemTime now() const override { return runtime::SystemClock::instance().now() - behind_; }
  std::int64_t monotonicMs() const override { return runtime::SystemClock::instance().monotonicMs(); }

 private:
  std::chrono::milliseconds behind_;
};

// Answers no to every probe, so the test does not depend on what is installed on the machine that
// runs it.
struct NoServerTools : ServerCapabilityProbe {
  bool hypervInstalled() override { return false; }
  bool sqlServerInstalled() override { return false; }
  bool systemStateAvailable() override { return false; }
  bool bmrAvailable() override { return false; }
  std::vector<HypervVmInfo> enumerateVMs() override { return {}; }
  void cleanupOrphanedCheckpoints() override {}
};

class HeartbeatE2eTest : public CliTest {
 protected:
  // The order matters: the server must be up before its URL is read, the user must exist before
  // the sign-in, and the registration needs the session's tokens. The settings are in the database
  // before a window or a runner is started.
  void SetUp() override {
    CliTest::SetUp();
    source_ = folder("source");
    dest_ = folder("dest");
    writeFile(source_ / "a.txt", "alpha");
    standin::AccountBackendOptions options;
    options.dbPath = (scratch() / "backend.db").string();
    options.apiKey = kApiKey;
    server_ = std::make_unique<standin::AccountBackendServer>(options);
    server_->start(0);
    const std::string userId = server_->createUser("ada@example.com", "correct horse battery");
    BackendEndpoint endpoint;
    endpoint.projectUrl = server_->rootUrl();
    endpoint.apiKey = kApiKey;
    auto transport = std::make_shared<CurlHttpTransport>();
    const AuthResult session =
        SupabaseAuth(endpoint, transport).signIn(std::nullopt, "ada@example.com", "correct horse battery");
    BackupApiClientOptions o;
    o.transport = transport;
    auto api = BackupApiClient::forEndpoint(endpoint, o);
    api->setAuth(session.accessToken, session.refreshToken);
    const Json reg = api->registerDevice("THIS-PC", "10.0.19045", "1.27.3");
    deviceId_ = reg["data"]["device_id"];
    // This setting takes the functions URL, while the endpoint used above for signing in and
    // registering takes the root URL.
    db().saveSetting("supabase_url", server_->functionsUrl());
    db().saveSetting("supabase_anon_key", kApiKey);
    db().saveSetting("access_token", session.accessToken);
    db().saveSetting("refresh_token", session.refreshToken);
    db().saveSetting("account_user_id", userId);
    db().saveSetting("device_id", deviceId_);
    db().saveSetting("device_key", reg["data"]["device_key"].get<std::string>());
    loopThread_ = std::thread([this] { loop_.run(); });
  }
  // The window goes first because closing it posts tasks to the loop and waits for them, which
  // would hang once the loop had stopped. The server stops last, so a heartbeat still under way
  // can be answered.
  void TearDown() override {
    closeWindow();
    loop_.stop();
    loopThread_.join();
    // Signal 0 only asks whether the process exists. This ends a runner left behind when an ASSERT
    // returned from the test early.
    for (const Spawned& s : services_)
      if (::kill(s.pid, 0) == 0) killNow(s);
    server_->stop();
    CliTest::TearDown();
  }

  // Runs `fn` on the loop's thread and blocks until it is done; the future hands back its value or
  // rethrows its exception. Call it from the test's thread only, since a loop blocked in get()
  // could not reach the posted task.
  template <typename Fn>
  auto onLoop(Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    loop_.post([&task] { task(); });
    return result.get();
  }

  // The state is created, used and destroyed on the loop's thread, so the test's calls into it go
  // through onLoop().
  void openWindow() {
    onLoop([&] {
      AppStateDeps deps{.loop = loop_, .clock = windowClock_, .executor = executor_, .db = db(), .runners = runners_,
                        .notifications = notifications_};
      deps.capabilities = &tools_;
      state_ = std::make_unique<AppState>(std::move(deps));
      state_->initialize();
    });
  }

  // May be called twice: the test closes the window itself and TearDown() calls this again,
  // finding `state_` empty. The wait's result is ignored, so after 30 seconds the window is
  // disposed of even with a heartbeat still in flight.
  void closeWindow() {
    if (!state_) return;
    waitFor([&] { return !onLoop([&] { return state_->heartbeatInFlight(); }); }, seconds(30));
    onLoop([&] { state_->dispose(); });
    onLoop([&] { state_.reset(); });
  }

  // Overwrites id, name, paths and destinations in `extra`, so callers pass only schedule and
  // state. The sets share one source but each has its own destination folder.
  void saveSet(const std::string& id, const std::string& name, BackupSetFields extra) {
    extra.id = id;
    extra.name = name;
    extra.includePaths = {source_.string()};
    extra.destinations = {DestinationConfig(BackupDestination::localPc, (dest_ / id).string())};
    db().saveBackupSet(BackupSet(extra));
  }

  std::vector<BackupJob> jobsOf(const std::string& setId) {
    std::vector<BackupJob> out;
    for (const BackupJob& j : db().getBackupJobs(200))
      if (j.backupSetId() == setId) out.push_back(j);
    return out;
  }

  // False while the set has no job, so it can be polled before the runner has started anything.
  bool completed(const std::string& setId) {
    const auto jobs = jobsOf(setId);
    return !jobs.empty() && jobs.front().status() == "completed";
  }

  Spawned startService() {
    Spawned s = spawnCli({"--service"}, scratch() / "procs", "service", {{"CORVANE_SERVICE_PASS_MS", "200"}});
    services_.push_back(s);
    return s;
  }

  std::unique_ptr<standin::AccountBackendServer> server_;
  std::string deviceId_;
  fs::path source_, dest_;
  std::vector<Spawned> services_;
  // One hour less 8 seconds is 3592 seconds behind. A directive handled at machine time T gives a
  // pause end of T - 3592 + 3600, which is T + 8 seconds.
  BehindClock windowClock_{std::chrono::duration_cast<milliseconds>(std::chrono::hours(1) - kPauseEndsIn)};
  NoServerTools tools_;
  runtime::ThreadLoop loop_;
  std::thread loopThread_;
  runtime::ThreadExecutor executor_{4};
  RunnerFactory runners_ = defaultRunnerFactory();
  std::shared_ptr<RecordingNotificationSink> sink_ = std::make_shared<RecordingNotificationSink>();
  NotificationsService notifications_{sink_};
  // Declared last, so it is destroyed before the loop, clock and services it was built with.
  std::unique_ptr<AppState> state_;
};

TEST_F(HeartbeatE2eTest, APauseFromTheBackendHoldsTheRunnerUntilItEnds) {
  // Hourly sets last run 61 minutes ago: due for the runner, not yet for the
  // window's clock, so only the runner can run them.
  const IsoTime lastRun = IsoTime::local(runtime::SystemClock::instance().now() - minutes(61));
  // The window's clock is 59 min 52 s behind, so it sees this last run as only 1 min 8 s old.
  saveSet("alpha", "Alpha", {.scheduleType = "hourly", .lastRun = lastRun});
  saveSet("beta", "Beta", {.scheduleType = "hourly", .lastRun = lastRun});
  // As overdue as the others, so only its disabled state keeps it from running.
  saveSet("gamma", "Gamma", {.enabled = false, .scheduleType = "hourly", .lastRun = lastRun});
  const std::string pause =
      server_->queueDirective(deviceId_, "pause_device_backups", {{"duration_hours", 1}, {"reason", "maintenance"}});

  // The window's first heartbeat brings the directive; the next one carries its result.
  openWindow();
  ASSERT_TRUE(waitFor([&] { return !onLoop([&] { return state_->pendingDirectiveResults().empty(); }); }, seconds(30)));
  for (const char* id : {"alpha", "beta"}) {
    const BackupSet set = *db().getBackupSet(id);
    EXPECT_FALSE(set.enabled()) << id;
    ASSERT_TRUE(set.pausedUntil()) << id;
  }
  // Read from the stored set because the test cannot know the exact moment at which the directive
  // was handled.
  const SystemTime pauseEnd = db().getBackupSet("alpha")->pausedUntil()->time;
  EXPECT_FALSE(db().getBackupSet("gamma")->pausedUntil());
  std::promise<void> sent;
  // onLoop() returns once the heartbeat is started; the promise is what waits for its end.
  onLoop([&] { state_->sendHeartbeatNow([&](const AppState::HeartbeatAttempt&) { sent.set_value(); }); });
  sent.get_future().wait();
  const auto results = server_->directiveResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["id"], pause);
  EXPECT_EQ(results[0]["state"], "completed");
  // Gamma is not listed, as it was already disabled when the pause came.
  EXPECT_EQ(results[0]["result"]["result"]["paused_sets"],
            nlohmann::json::array({"Alpha", "Beta"}));
  closeWindow();

  // No window from here on. A set made after the pause runs at the runner's first pass.
  saveSet("delta", "Delta", {.scheduleType = "hourly"});
  Spawned service = startService();
  ASSERT_TRUE(waitFor([&] { return completed("delta"); }, seconds(60))) << service.output();
  // Shows that the runner was working during the pause; otherwise the later checks on Alpha and
  // Beta would prove nothing. A runner that takes longer than the 8 seconds to reach Delta fails
  // here.
  EXPECT_LT(jobsOf("delta").back().startedAt().time, pauseEnd) << "the pause ended before the runner could show it";

  ASSERT_TRUE(waitFor([&] { return completed("alpha") && completed("beta"); }, kPauseEndsIn + seconds(60)))
      << service.output();
  for (const char* id : {"alpha", "beta"}) {
    SCOPED_TRACE(id);
    const auto jobs = jobsOf(id);
    // Exactly one job: no attempt was recorded during the pause, and later passes did not repeat
    // the run.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_GE(jobs.front().startedAt().time, pauseEnd);  // skipped while paused
    const BackupSet set = *db().getBackupSet(id);
    EXPECT_TRUE(set.enabled());
    EXPECT_FALSE(set.pausedUntil());
  }
  EXPECT_NE(service.output().find("Pause of Alpha ended"), std::string::npos) << service.output();
  // Checked after Alpha and Beta have run, so the runner has had its chance to pick up Gamma too.
  EXPECT_TRUE(jobsOf("gamma").empty());
  EXPECT_FALSE(db().getBackupSet("gamma")->enabled());
  stopService(service);
  EXPECT_EQ(waitExit(service), 0) << service.output();
}

}  // namespace
}  // namespace corvane::clitest
