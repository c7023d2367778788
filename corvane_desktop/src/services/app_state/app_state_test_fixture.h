/*
 * Builds an AppState whose clock, loop, account backend, runner, notification sink and ports are
 * doubles owned by the test. SetUp prepares the database, the scripted transport and a "file"
 * runner; a test then sets the flags and hooks it needs, stores a session or sets, and calls
 * state(), which wires all of it into AppStateDeps. Work queued on the manual loop waits until the
 * test drives that loop, after which the counters and recorded lists can be checked. TearDown
 * disposes the state and drains the loop before it removes the database factory.
 */
#pragma once
// Test fixture of the application state: a scratch machine folder with its
// database, the manual loop with virtual time (the whole state, its runs
// included, on the test's thread), a scripted account backend (every call
// recorded), a recording notifier and recording ports.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "models/scratch_env_test_fixture.h"
#include "net/scripted_http_transport.h"
#include "services/app_state/app_state.h"
#include "services/database/database_factory.h"
#include "services/notifications/recording_notification_sink.h"
#include "services/runtime/manual_loop.h"
#include "services/scheduling/due_rule.h"
#include "services/update/update_service.h"

namespace corvane::testing {

// One object stands for three ports, so state() hands out the same address three times and a test
// reads the results in one place.
struct RecordingSeams : PowerActionsService, AutostartService, ServiceStatusProbe {
  std::vector<PowerAction> executed;
  std::vector<bool> autostart;
  bool autostartFails = false;
  bool statusFails = false;
  void execute(PowerAction a) override { executed.push_back(a); }
  void setEnabled(bool on) override {
    // The throw comes before the recording, so a failed call leaves autostart unchanged.
    if (autostartFails) throw std::runtime_error("access denied");
    autostart.push_back(on);
  }
  ServiceStatus status() override {
    if (statusFails) throw std::runtime_error("schtasks missing");
    return ServiceStatus{.installed = true, .state = "running", .message = std::nullopt};
  }
};

// Detection answers set by the test; counts the Hyper-V calls.
struct FakeCapabilities : ServerCapabilityProbe {
  bool hyperv = false, sql = false, sysstate = false, bmr = false;
  std::vector<HypervVmInfo> vms;
  int enumerations = 0;
  int cleanups = 0;
  bool hypervInstalled() override { return hyperv; }
  bool sqlServerInstalled() override { return sql; }
  bool systemStateAvailable() override { return sysstate; }
  bool bmrAvailable() override {
    if (bmr) return true;
    throw std::runtime_error("where.exe failed");  // a failing test reports notDetected
  }
  std::vector<HypervVmInfo> enumerateVMs() override {
    ++enumerations;
    return vms;
  }
  void cleanupOrphanedCheckpoints() override { ++cleanups; }
};

// Turns a callback's error into text to compare. A null pointer gives "", since rethrowing a null
// exception_ptr is undefined; something thrown that is not a std::exception escapes to the caller.
inline std::string errorMessage(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  }
  return "";
}

inline constexpr const char* kDeviceId = "0a1b2c3d-0000-4000-8000-00000000abcd";

class AppStateTest : public ScratchEnvTest {
 protected:
  void SetUp() override {
    ScratchEnvTest::SetUp();
    // Must come before the saveSetting below, the fixture's first use of db_.
    installDesktopDatabaseFactory();
    notifications_ = std::make_shared<NotificationsService>(sink_);
    transport_ = std::make_shared<ScriptedHttpTransport>();
    // Replies are chosen by a piece of the URL, and any other request gets status 200 with an
    // empty data object. registerReply_ is read per request, so a test can still change it after
    // SetUp.
    transport_->setHandler([this](const RecordedRequest& r) {
      HttpResponse response;
      response.status = 200;
      std::string body = R"({"data":{}})";
      if (r.url.find("/register-device") != std::string::npos) body = registerReply_;
      if (r.url.find("/send-backup-report") != std::string::npos) {
        // The service accepts a report by naming the report it stored.
        body = R"({"data":{"report_id":"report-1"}})";
        ++reportPosts_;
      }
      response.body = toBytes(body);
      return response;
    });
    db_.saveSetting("supabase_url", "http://backend.test/functions/v1");
    // The run is counted before the hook, so the hook sees its own run in runs_. runResult_ is
    // read after the hook, which can therefore still change the outcome of that run.
    runners_.add(RunnerKind{.backupType = "file", .runOne = [this](const RunnerRequest& request, std::shared_ptr<BackupBackend>) {
                              ++runs_;
                              if (runHook_) runHook_(request);
                              return runResult_;
                            }});
  }
  void TearDown() override {
    // Dispose first, then drain what it left on the loop, then destroy. A derived fixture that has
    // already reset state_ skips this block.
    if (state_) {
      state_->dispose();
      loop_.runUntilIdle();
      state_.reset();
    }
    // Goes after the state, which was given a raw pointer to it.
    updates_.reset();
    installDatabaseFactory(nullptr);
    ScratchEnvTest::TearDown();
  }

  // Flags such as stateExecutor_, realBackend_ and adjustDeps_ are read during this call, so set
  // them beforehand.
  AppState& state(AppStateTimings timings = {}) {
    AppStateDeps deps{.loop = loop_, .clock = clock_, .executor = stateExecutor_ ? *stateExecutor_ : executor_,
                      .db = db_, .runners = runners_,
                      .notifications = *notifications_};
    // The scripted backend, unless a test stored the address of a real one.
    if (!realBackend_) {
      deps.apiClientFactory = [this](const AppSettings& s, LocalDb&, BackupApiClientOptions callbacks) {
        callbacks.baseUrl = s.supabaseUrl.value_or("http://backend.test/functions/v1");
        callbacks.transport = transport_;
        return std::make_unique<BackupApiClient>(std::move(callbacks));
      };
    }
    // The URL is recorded and the hook run before restReply_ is read, so onRestRead_ can replace
    // the reply to the read in progress.
    deps.restReader = [this](const std::string& url, const std::vector<std::pair<std::string, std::string>>&) {
      restUrls_.push_back(url);
      if (onRestRead_) onRestRead_();
      return restReply_;
    };
    deps.powerActions = &ports_;
    deps.autostart = &ports_;
    deps.serviceManager = &ports_;
    // The real schedule over a counted check that finds nothing.
    updates_ = std::make_unique<UpdateService>(loop_, executor_, clock_, db_, [this] {
      ++updateChecks_;
      return std::optional<UpdateInfo>();
    });
    deps.updates = updates_.get();
    deps.capabilities = &capabilities_;
    deps.host.deviceName = "THIS-PC";
    deps.host.osVersionText = "10.0.19045";
    // Last step before the move, so a test can override any dependency set above.
    if (adjustDeps_) adjustDeps_(deps);
    state_ = std::make_unique<AppState>(std::move(deps), timings);
    // Added once the constructor has returned, so notifies_ and areas_ hold nothing from
    // construction itself.
    state_->addListener([this](StateAreas areas) {
      ++notifies_;
      areas_.push_back(areas);
    });
    return *state_;
  }

  // Writes the session straight into the database, with no request to the backend. Passing false
  // gives an account that is signed in but has no registered device.
  void signIn(bool device = true) {
    db_.saveSetting("access_token", "access");
    db_.saveSetting("refresh_token", "refresh");
    db_.saveSetting("account_user_id", "user-1");
    if (device) db_.saveSetting("device_id", kDeviceId);
  }

  std::string folder(const std::string& name) {
    std::filesystem::path p = scratch() / name;
    std::filesystem::create_directories(p);
    return p.string();
  }

  // Fills in just what the caller left empty, though id and name always come from the arguments.
  // For example saveSet("s1", "Docs") gets the include path /src, a local destination in the
  // scratch folder s1 and the time 00:00. Naming the folder by id keeps the data of two sets
  // apart.
  BackupSet saveSet(const std::string& id, const std::string& name, BackupSetFields extra = {}) {
    extra.id = id;
    extra.name = name;
    if (extra.includePaths.empty()) extra.includePaths = {"/src"};
    if (extra.destinations.empty()) extra.destinations = {DestinationConfig(BackupDestination::localPc, folder(id))};
    if (!extra.scheduleTime) extra.scheduleTime = "00:00";
    BackupSet set(extra);
    db_.saveBackupSet(set);
    return set;
  }

  // Builds the row without saving it; startedMs counts milliseconds since the epoch and is stored
  // as local time.
  BackupJob jobRow(const std::string& id, const std::string& setId, const std::string& name, const std::string& status,
                   std::int64_t startedMs, std::optional<std::string> error = std::nullopt) {
    return BackupJob(BackupJobFields{.id = id,
                                     .backupSetId = setId,
                                     .backupSetName = name,
                                     .jobType = "incremental",
                                     .status = status,
                                     .startedAt = IsoTime::local(fromEpochMillis(startedMs)),
                                     .errorMessage = std::move(error)});
  }

  int heartbeatPosts() const {
    int n = 0;
    for (const RecordedRequest& r : transport_->requests())
      if (r.url.find("/device-heartbeat") != std::string::npos) ++n;
    return n;
  }

  // Joins title and body as "title | body", so one comparison checks both texts and their order.
  std::vector<std::string> toasts() const {
    std::vector<std::string> out;
    for (const auto& n : sink_->shown()) out.push_back(n.title + " | " + n.body);
    return out;
  }

  // Declaration order matters: the loop is built from the clock and the executor from the loop, so
  // each must be declared before its user.
  runtime::ManualClock clock_;
  runtime::ManualLoop loop_{clock_};
  runtime::ManualExecutor executor_{loop_};
  LocalDb db_;
  RunnerFactory runners_;
  std::shared_ptr<RecordingNotificationSink> sink_ = std::make_shared<RecordingNotificationSink>();
  std::shared_ptr<NotificationsService> notifications_;
  std::shared_ptr<ScriptedHttpTransport> transport_;
  RecordingSeams ports_;
  std::unique_ptr<UpdateService> updates_;
  int updateChecks_ = 0;
  FakeCapabilities capabilities_;
  std::function<void(AppStateDeps&)> adjustDeps_;  // last changes before the state is built
  runtime::Executor* stateExecutor_ = nullptr;      // the state's executor instead of executor_
  std::unique_ptr<AppState> state_;
  bool realBackend_ = false;
  RunnerResult runResult_ = [] {
    RunnerResult r;
    r.success = true;
    r.filesProcessed = 3;
    r.bytesUploaded = 30;
    return r;
  }();
  std::function<void(const RunnerRequest&)> runHook_;
  int runs_ = 0;
  int notifies_ = 0;
  std::vector<StateAreas> areas_;  // of every notification, in order
  int reportPosts_ = 0;
  // This device id differs from kDeviceId, so a test can tell a fresh registration from the device
  // stored by signIn().
  std::string registerReply_ = R"({"data":{"device_id":"11111111-2222-4333-8444-555555555555","device_key":"k2"}})";
  RestReply restReply_{200, "[]"};
  std::vector<std::string> restUrls_;
  std::function<void()> onRestRead_;  // runs in the background read, before its reply
};

}  // namespace corvane::testing
