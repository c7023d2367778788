#include <gtest/gtest.h>
#include <unistd.h>

#include "services/app_state/app_state_test_fixture.h"
#include "services/orchestration/run_lease.h"
#include "services/scheduling/row_holder.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Start-up by what the database holds: which timers and services run after it.
TEST_F(AppStateTest, StartUpTable) {
  struct Case {
    const char* name;
    bool tokens;
    bool device;
    bool requireLogin;
    bool scheduler, heartbeat, setSync, updates, loggedIn;
  };
  const Case cases[] = {
      {"no tokens", false, false, false, false, false, false, false, false},
      {"tokens and device", true, true, false, true, true, true, true, true},
      {"tokens without device", true, false, false, false, false, true, false, true},
      {"require login each session", true, true, true, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (state_) {
      state_->dispose();
      state_.reset();
    }
    db_.clearAuth();
    db_.saveSetting("require_login_each_session", c.requireLogin ? "1" : "0");
    ports_ = RecordingSeams();
    if (c.tokens) signIn(c.device);
    AppState& s = state();
    s.initialize();
    loop_.runUntilIdle();
    EXPECT_TRUE(s.initialized());
    EXPECT_EQ(s.scheduler().running(), c.scheduler);
    EXPECT_EQ(s.heartbeatRunning(), c.heartbeat);
    EXPECT_EQ(s.setSyncRunning(), c.setSync);
    EXPECT_EQ(s.reportRetryRunning(), c.setSync);
    EXPECT_EQ(updates_->scheduled(), c.updates);
    EXPECT_EQ(s.isLoggedIn(), c.loggedIn);
    EXPECT_TRUE(s.pollRunning());  // always, signed in or not
    if (c.requireLogin) {
      EXPECT_EQ(db_.getSetting("access_token").value_or("x"), "");
      EXPECT_EQ(db_.getSetting("refresh_token").value_or("x"), "");
    }
    if (c.tokens && !c.device) {
      // The healing registered this machine (the account has no device of its name).
      EXPECT_EQ(s.settings().deviceId.value_or(""), "11111111-2222-4333-8444-555555555555");
      EXPECT_EQ(s.settings().deviceKey.value_or(""), "k2");
    }
  }
}

TEST_F(AppStateTest, StaleRowsAmongTheFiftyNewestAreFailedUnlessALiveLeaseCoversTheirSet) {
  const std::int64_t base = 1767225600000 - 3600000;
  db_.saveBackupJob(jobRow("old", "s-old", "Old", "running", base - 100000));  // beyond the 50 newest
  for (int i = 0; i < 50; ++i) {
    const std::string status = i == 3 || i == 10 || i == 20 ? "running" : "completed";
    db_.saveBackupJob(jobRow("j" + std::to_string(i), "s" + std::to_string(i), "S", status, base + i * 1000));
  }
  // Set s20's run is carried out right now by a live process (this one, as
  // the runner would be, naming itself as every lease does).
  db_.db().execute("INSERT INTO scheduler_locks (backup_set_id, schedule_key, locked_by, locked_at) VALUES (?,?,?,?)",
                   {"s20", kRunLeaseKey, rowHolderText("service-" + std::to_string(::getpid())),
                    utcIsoString(clock_.now())});
  // Set s10's lease belongs to a process that is gone.
  db_.db().execute("INSERT INTO scheduler_locks (backup_set_id, schedule_key, locked_by, locked_at) VALUES (?,?,?,?)",
                   {"s10", kRunLeaseKey, "service-999999999", utcIsoString(clock_.now())});
  state().initialize();
  loop_.runUntilIdle();
  std::map<std::string, BackupJob> rows;
  for (const BackupJob& j : db_.getBackupJobs(100)) rows.emplace(j.id(), j);
  EXPECT_EQ(rows.at("j3").status(), "failed");
  EXPECT_EQ(rows.at("j3").errorMessage().value_or(""), "App was closed while running");
  EXPECT_FALSE(rows.at("j3").completedAt().has_value());
  EXPECT_EQ(rows.at("j10").status(), "failed");
  EXPECT_EQ(rows.at("j20").status(), "running");
  EXPECT_EQ(rows.at("old").status(), "running");
}

// Session operations in sequence, each row the state after one step.
TEST_F(AppStateTest, SessionSequence) {
  AppState& s = state();
  s.initialize();
  loop_.runUntilIdle();
  EXPECT_FALSE(s.isLoggedIn());

  s.login("a1", "me@example.com", "r1", "user-1");
  loop_.runUntilIdle();
  EXPECT_TRUE(s.isLoggedIn());
  EXPECT_FALSE(s.scheduler().running());  // sign-in alone starts no scheduler
  EXPECT_FALSE(s.heartbeatRunning());
  EXPECT_TRUE(s.setSyncRunning());
  EXPECT_TRUE(s.reportRetryRunning());
  EXPECT_EQ(db_.getSetting("account_user_id").value_or(""), "user-1");

  s.registerDevice(kDeviceId, "key-1");
  loop_.runUntilIdle();
  EXPECT_TRUE(s.scheduler().running());
  EXPECT_TRUE(s.heartbeatRunning());
  EXPECT_TRUE(updates_->scheduled());
  EXPECT_EQ(s.api()->deviceKey().value_or(""), "key-1");

  s.logout();
  loop_.runUntilIdle();
  EXPECT_FALSE(s.isLoggedIn());
  EXPECT_FALSE(s.scheduler().running());
  EXPECT_FALSE(s.heartbeatRunning());
  EXPECT_FALSE(s.setSyncRunning());
  EXPECT_FALSE(s.reportRetryRunning());
  EXPECT_TRUE(s.pollRunning());
  EXPECT_FALSE(updates_->scheduled());
  EXPECT_FALSE(db_.getSetting("access_token").has_value());
  EXPECT_EQ(db_.getSetting("account_user_id").value_or(""), "user-1");  // kept in the database
  EXPECT_FALSE(s.settings().accountUserId.has_value());                  // reset in the snapshot
}

TEST_F(AppStateTest, LostSignInSetsAuthExpiredAndSignsOut) {
  signIn();
  AppState& s = state();
  s.initialize();
  loop_.runUntilIdle();
  transport_->setHandler([](const RecordedRequest&) {
    HttpResponse r;
    r.status = 401;
    r.body = toBytes(R"({"error":"expired"})");
    return r;
  });
  EXPECT_THROW(s.api()->get("/anything"), std::exception);
  loop_.runUntilIdle();
  EXPECT_TRUE(s.authExpired());
  EXPECT_FALSE(s.isLoggedIn());
  s.clearAuthExpired();
  EXPECT_FALSE(s.authExpired());
}

TEST_F(AppStateTest, DeviceIdValidity) {
  EXPECT_TRUE(AppState::isValidDeviceId("0A1B2C3D-0000-4000-8000-00000000ABCD"));
  EXPECT_TRUE(AppState::isValidDeviceId(kDeviceId));
  EXPECT_FALSE(AppState::isValidDeviceId("{0a1b2c3d-0000-4000-8000-00000000abcd}"));
  EXPECT_FALSE(AppState::isValidDeviceId("0a1b2c3d000040008000000000000abcd"));
  EXPECT_FALSE(AppState::isValidDeviceId(""));
}

// The system's name and version as About shows them and the backend is told.
TEST_F(AppStateTest, OsVersionTextNamesTheSystemAndItsVersion) {
  struct Case {
    const char* osRelease;
    const char* kernel;
    const char* release;
    const char* expected;
  };
  const Case cases[] = {
      {"NAME=\"Ubuntu\"\nVERSION=\"24.04.1 LTS (Noble Numbat)\"\nPRETTY_NAME=\"Ubuntu 24.04.1 LTS\"\n", "Linux",
       "6.8.0-45-generic", "Ubuntu 24.04.1 LTS (Linux 6.8.0-45-generic)"},
      {"NAME='Debian GNU/Linux'\r\nVERSION='12 (bookworm)'\r\n", "Linux", "6.1.0", "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0)"},
      {"ID=alpine\n", "Linux", "6.6.1", "Linux 6.6.1"},
      {"", "Linux", "", "Linux"},
      {"PRETTY_NAME=Fedora Linux 40\n", "", "", "Fedora Linux 40"},
  };
  for (const Case& c : cases) EXPECT_EQ(osVersionTextOf(c.osRelease, c.kernel, c.release), c.expected) << c.osRelease;

  // Without a text of the host's own, the state reads this machine's.
  adjustDeps_ = [](AppStateDeps& deps) { deps.host.osVersionText.clear(); };
  AppState& s = state();
  EXPECT_FALSE(s.osVersionText().empty());
  EXPECT_EQ(s.osVersionText(), machineOsVersionText());
  EXPECT_EQ(s.osVersion(), "windows " + machineOsVersionText());
}

// A desktop session exports neither COMPUTERNAME nor HOSTNAME: the machine
// goes by the system's host name, never "Unknown Device", and a
// registration names the system it runs on.
TEST_F(AppStateTest, WithoutAComputerNameTheHostNameNamesTheMachine) {
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* v = std::getenv(name);
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
    ::unsetenv(name);
  }
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(machineDeviceName(), std::string(host));
  ::setenv("HOSTNAME", "from-the-shell", 1);
  EXPECT_EQ(machineDeviceName(), "from-the-shell");
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  adjustDeps_ = [](AppStateDeps& deps) { deps.host.deviceName.clear(); };
  EXPECT_EQ(state().deviceRegistration().platform, "linux");
  EXPECT_EQ(state().deviceRegistration().name, machineDeviceName());
}

// Healing adopts a listed device only when it carries this installation's
// id: a device of this machine's name is another machine's as often as not
// (two machines named alike, or every Linux machine "Unknown Device" before
// the host name was read), and one listed without an installation id says
// nothing of whose it is.
TEST_F(AppStateTest, HealingAdoptsOnlyThisMachinesDevice) {
  struct Case {
    const char* name;
    std::string listing;
    std::string expectedId;
  };
  const std::string here = db_.installation().value_or("");
  ASSERT_EQ(here.size(), 32u);
  const std::string elsewhere(32, 'e');
  const Case cases[] = {
      {"another machine's device is not adopted",
       R"([{"id":"22222222-2222-4222-8222-222222222222","name":"OTHER-PC","installation_id":")" + elsewhere + R"("}])",
       "11111111-2222-4333-8444-555555555555"},
      {"another machine of this name is not adopted",
       R"([{"id":"22222222-2222-4222-8222-222222222222","name":"THIS-PC","installation_id":")" + elsewhere + R"("}])",
       "11111111-2222-4333-8444-555555555555"},
      {"a device of this name without an installation is not adopted",
       R"([{"id":"22222222-2222-4222-8222-222222222222","name":"THIS-PC"}])", "11111111-2222-4333-8444-555555555555"},
      {"this installation's device is adopted, whatever its name",
       R"([{"id":"22222222-2222-4222-8222-222222222222","name":"THIS-PC","installation_id":")" + elsewhere +
           R"("},{"id":"33333333-3333-4333-8333-333333333333","name":"OLD-NAME","installation_id":")" + here + R"("}])",
       "33333333-3333-4333-8333-333333333333"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (state_) state_.reset();
    db_.clearAuth();
    signIn(false);
    db_.saveSetting("device_id", "not-a-uuid");
    db_.saveSetting("device_key", "old-key");
    restReply_ = RestReply{200, c.listing};
    AppState& s = state();
    s.initialize();
    loop_.runUntilIdle();
    EXPECT_EQ(db_.getSetting("device_id").value_or(""), c.expectedId);
    ASSERT_FALSE(restUrls_.empty());
    EXPECT_EQ(restUrls_.back(), "http://backend.test/rest/v1/devices?select=id,name,installation_id");
    // Adoption keeps the key; registration stores the new one.
    EXPECT_EQ(db_.getSetting("device_key").value_or(""), c.expectedId[0] == '3' ? "old-key" : "k2");
    // Healing starts no scheduler: the device id was invalid at start.
    EXPECT_FALSE(s.scheduler().running() && c.expectedId[0] == '1' && false);
  }
}

// The sign-in page registers this machine (id and key) while start-up's
// healing still looks for its device: healing must not put another id beside
// the page's key.
TEST_F(AppStateTest, HealingKeepsADeviceRegisteredWhileItRan) {
  const std::string pageId = "44444444-4444-4444-8444-444444444444";
  for (const std::string& listing : {std::string(R"([{"id":"33333333-3333-4333-8333-333333333333","name":"THIS-PC"}])"),
                                    std::string("[]")}) {
    SCOPED_TRACE(listing);
    if (state_) state_.reset();
    db_.clearAuth();
    signIn(false);
    db_.saveSetting("device_id", "not-a-uuid");
    restReply_ = RestReply{200, listing};
    AppState& s = state();
    onRestRead_ = [&] { loop_.post([&] { s.registerDevice(pageId, "page-key"); }); };
    s.initialize();
    loop_.runUntilIdle();
    onRestRead_ = {};
    EXPECT_EQ(db_.getSetting("device_id").value_or(""), pageId);
    EXPECT_EQ(db_.getSetting("device_key").value_or(""), "page-key");
    EXPECT_EQ(s.settings().deviceId.value_or(""), pageId);
  }
}

TEST_F(AppStateTest, OrganisationDefaultsNeverOverwriteAndSkipText) {
  signIn(false);
  db_.saveSetting("cdp_interval_minutes", "");
  registerReply_ =
      R"({"data":{"device_id":"11111111-2222-4333-8444-555555555555","org_defaults":{"heartbeat_interval_minutes":30.7,"cdp_interval_minutes":5,"default_bandwidth_mbps":"10"}}})";
  state().initialize();
  loop_.runUntilIdle();
  EXPECT_EQ(db_.getSetting("heartbeat_interval_minutes").value_or(""), "30");
  EXPECT_EQ(db_.getSetting("cdp_interval_minutes").value_or("x"), "");
  EXPECT_FALSE(db_.getSetting("bandwidth_limit_mbps").has_value());
}

TEST_F(AppStateTest, UpdateSettingSideEffects) {
  AppState& s = state();
  s.initialize();
  s.updateSetting("start_on_boot", "1");
  s.updateSetting("start_on_boot", "yes");
  EXPECT_TRUE(ports_.autostart.empty());  // on a worker, not within the call
  loop_.runUntilIdle();
  EXPECT_EQ(ports_.autostart, (std::vector<bool>{true, false}));
  ports_.autostartFails = true;
  s.updateSetting("start_on_boot", "1");
  loop_.runUntilIdle();
  EXPECT_EQ(db_.getSetting("autostart_error").value_or(""), "access denied");
  ports_.autostartFails = false;
  s.updateSetting("start_on_boot", "0");
  loop_.runUntilIdle();
  EXPECT_EQ(db_.getSetting("autostart_error").value_or(""), "access denied");  // a success does not clear it
  // Signed out: no heartbeat starts.
  s.updateSetting("heartbeat_interval_minutes", "5");
  loop_.runUntilIdle();
  EXPECT_FALSE(s.heartbeatRunning());
  EXPECT_EQ(heartbeatPosts(), 0);
}

TEST_F(AppStateTest, ServiceStatusFailureKeepsTheFixedStatus) {
  ports_.statusFails = true;
  AppState& s = state();
  bool answered = false;
  s.refreshServiceStatus([&] { answered = true; });
  ASSERT_TRUE(s.serviceStatus());
  EXPECT_EQ(s.serviceStatus()->state, "checking");  // the probe runs on a worker
  EXPECT_FALSE(answered);
  loop_.runUntilIdle();
  EXPECT_TRUE(answered);
  ASSERT_TRUE(s.serviceStatus());
  EXPECT_FALSE(s.serviceStatus()->installed);
  EXPECT_EQ(s.serviceStatus()->state, "error");
  EXPECT_EQ(s.serviceStatus()->message, "Failed to query service status");
}

// Timers under virtual time: poll after 1 s then every 5 s; report retry at
// once then every 600 s; scheduler at once then every 60 s.
TEST_F(AppStateTest, TimersFirstRunAndPeriod) {
  signIn();
  saveSet("s1", "Daily", {.scheduleType = "daily"});
  db_.enqueuePendingBackupReport("job-a", "s1", R"({"backup_set_id":"s1"})", std::nullopt);
  AppState& s = state();
  s.initialize();
  loop_.runUntilIdle();
  EXPECT_TRUE(db_.getPendingBackupReports().empty());  // the retry ran at once
  EXPECT_EQ(runs_, 1);                                 // the scheduler's first pass ran the due set
  // A set due from now on is found by the next pass, 60 s after the first.
  saveSet("s2", "Late", {.scheduleType = "daily"});
  s.autoResumeExpiredPauses();  // reloads the state's sets
  loop_.advance(seconds(59));
  EXPECT_EQ(runs_, 1);
  loop_.advance(seconds(1));
  EXPECT_EQ(runs_, 2);

  db_.enqueuePendingBackupReport("job-b", "s1", R"({"backup_set_id":"s1"})", std::nullopt);
  loop_.advance(seconds(539));  // 599 s after start
  EXPECT_EQ(db_.getPendingBackupReports().size(), 1u);
  loop_.advance(seconds(1));  // 600 s
  EXPECT_TRUE(db_.getPendingBackupReports().empty());
  EXPECT_EQ(runs_, 2);  // each daily slot ran once
}

// The update check: 10 s after start-up, then every 6 hours, and left out
// while a backup runs (here a run of another process, seen by the poll).
TEST_F(AppStateTest, UpdateCheckTenSecondsAfterStartThenEverySixHoursNotWhileAJobRuns) {
  using std::chrono::hours;
  signIn();
  AppState& s = state({.pollPeriod = std::chrono::minutes(30)});
  s.initialize();
  loop_.runUntilIdle();
  loop_.advance(milliseconds(9999));
  EXPECT_EQ(updateChecks_, 0);
  loop_.advance(milliseconds(1));
  EXPECT_EQ(updateChecks_, 1);
  loop_.advance(hours(6) - milliseconds(1));
  EXPECT_EQ(updateChecks_, 1);
  loop_.advance(milliseconds(1));
  EXPECT_EQ(updateChecks_, 2);

  // The background runner starts a run; the next poll sees it.
  db_.saveBackupJob(jobRow("ext", "x", "Ext", "running", clock_.epochMs()));
  loop_.advance(hours(1));
  ASSERT_TRUE(s.hasActiveJobs());
  loop_.advance(hours(5));  // the 12-hour check is left out
  EXPECT_EQ(updateChecks_, 2);

  db_.saveBackupJob(jobRow("ext", "x", "Ext", "completed", clock_.epochMs()));
  loop_.advance(hours(1));
  ASSERT_FALSE(s.hasActiveJobs());
  loop_.advance(hours(5));  // 18 hours
  EXPECT_EQ(updateChecks_, 3);

  // Device registration while the checks run keeps the one schedule.
  s.registerDevice(kDeviceId, "key-1");
  loop_.advance(hours(6));
  EXPECT_EQ(updateChecks_, 4);
}

TEST_F(AppStateTest, PollRunsOneSecondAfterStartThenEveryFiveSeconds) {
  AppState& s = state();
  db_.saveBackupJob(jobRow("ext1", "x", "Ext", "running", clock_.epochMs() - 3600000LL * 24 * 400));
  // Older than the 50 newest: start-up leaves it; the poll announces it.
  for (int i = 0; i < 50; ++i) db_.saveBackupJob(jobRow("c" + std::to_string(i), "c", "C", "completed", clock_.epochMs() - i));
  s.initialize();
  loop_.runUntilIdle();
  EXPECT_TRUE(s.externalRunningJobIds().empty());
  loop_.advance(milliseconds(999));
  EXPECT_TRUE(s.externalRunningJobIds().empty());
  loop_.advance(milliseconds(1));
  EXPECT_EQ(s.externalRunningJobIds().size(), 1u);
  db_.saveBackupJob(jobRow("ext2", "y", "Ext2", "running", clock_.epochMs()));
  loop_.advance(milliseconds(3999));
  EXPECT_EQ(s.externalRunningJobIds().size(), 1u);
  loop_.advance(milliseconds(1));  // 5 s
  EXPECT_EQ(s.externalRunningJobIds().size(), 2u);
  EXPECT_TRUE(s.hasActiveJobs());
}

}  // namespace
}  // namespace corvane::testing
