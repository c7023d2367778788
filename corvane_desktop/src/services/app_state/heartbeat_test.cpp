// The heartbeat of the application state against the account-backend
// stand-in, on the manual loop: its interval and start rules, the in-flight
// guard, directive results kept in the database until a heartbeat carries
// them, directives answered once, pause and resume, the profile's storage
// figures, branding and the recipients of notification e-mails. Device-key
// wiring and server capabilities use the scripted backend of the fixture.
#include <gtest/gtest.h>

#include <algorithm>

#include "account_backend/account_backend_server.h"
#include "api/backend_endpoint.h"
#include "api/supabase_auth.h"
#include "net/curl_http_transport.h"
#include "services/ai_assets/restore_root.h"
#include "services/app_state/app_state_test_fixture.h"

namespace corvane::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* kApiKey = "public-anon-key-for-tests";
constexpr const char* kEmail = "ada@example.com";
constexpr const char* kPassword = "correct horse battery";

// Timers other than the heartbeat kept out of the way of hours of virtual time.
const AppStateTimings kQuietTimings{.firstPoll = hours(48),
                                    .pollPeriod = hours(48),
                                    .schedulerPeriod = hours(48),
                                    .reportRetryPeriod = hours(48),
                                    .setSyncPeriod = hours(48)};

// The state over the real account client and REST reader, pointed at the
// stand-in, signed in with a registered device.
class HeartbeatTest : public AppStateTest {
 protected:
  void SetUp() override {
    AppStateTest::SetUp();
    standin::AccountBackendOptions options;
    options.dbPath = (scratch() / "backend.db").string();
    options.apiKey = kApiKey;
    server_ = std::make_unique<standin::AccountBackendServer>(options);
    server_->start(0);
    userId_ = server_->createUser(kEmail, kPassword);
    BackendEndpoint endpoint;
    endpoint.projectUrl = server_->rootUrl();
    endpoint.apiKey = kApiKey;
    endpoint.timeout = seconds(10);
    auto transport = std::make_shared<CurlHttpTransport>();
    const AuthResult session = SupabaseAuth(endpoint, transport).signIn(std::nullopt, kEmail, kPassword);
    BackupApiClientOptions o;
    o.transport = transport;
    portal_ = BackupApiClient::forEndpoint(endpoint, o);
    portal_->setAuth(session.accessToken, session.refreshToken);
    const Json reg = portal_->registerDevice("THIS-PC", "10.0.19045", "1.27.3");
    deviceId_ = reg["data"]["device_id"];
    deviceKey_ = reg["data"]["device_key"];

    db_.saveSetting("supabase_url", server_->functionsUrl());
    db_.saveSetting("supabase_anon_key", kApiKey);
    db_.saveSetting("access_token", session.accessToken);
    db_.saveSetting("refresh_token", session.refreshToken);
    db_.saveSetting("account_user_id", userId_);
    db_.saveSetting("device_id", deviceId_);
    db_.saveSetting("device_key", deviceKey_);
    adjustDeps_ = [](AppStateDeps& deps) {
      deps.apiClientFactory = {};
      deps.restReader = {};
    };
  }
  void TearDown() override {
    AppStateTest::TearDown();
    server_->stop();
  }

  AppState& start(AppStateTimings timings = kQuietTimings) {
    AppState& s = state(timings);
    s.initialize();
    loop_.runUntilIdle();
    return s;
  }

  void restart() {
    state_->dispose();
    loop_.runUntilIdle();
    state_.reset();
  }

  AppState::HeartbeatAttempt beat() {
    AppState::HeartbeatAttempt attempt{AppState::HeartbeatAttempt::Outcome::failed, "no answer"};
    state_->sendHeartbeatNow([&](const AppState::HeartbeatAttempt& a) { attempt = a; });
    loop_.runUntilIdle();
    return attempt;
  }

  // The bodies of the heartbeats the stand-in received, oldest first.
  std::vector<Json> heartbeats() const {
    std::vector<Json> out;
    for (const auto& r : server_->requests())
      if (r["path"] == "/functions/v1/device-heartbeat") out.push_back(r);
    return out;
  }

  static std::vector<std::string> idsOf(const std::vector<Json>& results) {
    std::vector<std::string> ids;
    for (const Json& r : results) ids.push_back(r.value("directive_id", ""));
    return ids;
  }

  static std::vector<std::string> idsOf(const Json& body) {
    std::vector<std::string> ids;
    if (body.contains("directive_results"))
      for (const Json& r : body["directive_results"]) ids.push_back(r.value("directive_id", ""));
    return ids;
  }

  // The next heartbeat gets `body` (status 200 unless given) instead of the backend's answer.
  void replyToNextHeartbeat(const std::string& body, int status = 200) {
    standin::AccountBackendFault f;
    f.method = "POST";
    f.pathPrefix = "/functions/v1/device-heartbeat";
    f.status = status;
    f.body = body;
    server_->addFault(f);
  }

  BackupSet setOf(const std::string& id) { return *db_.getBackupSet(id); }

  std::unique_ptr<standin::AccountBackendServer> server_;
  std::unique_ptr<BackupApiClient> portal_;  // the account as another client sees it
  std::string userId_;
  std::string deviceId_;
  std::string deviceKey_;
};

TEST_F(HeartbeatTest, IntervalIsTheSettingClampedToFiveMinutesUpToOneDay) {
  struct Case {
    std::optional<std::string> setting;
    minutes interval;
  };
  const Case cases[] = {{"1", minutes(5)}, {"2000", minutes(1440)}, {std::nullopt, minutes(60)}, {"30", minutes(30)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("no row"));
    if (state_) restart();
    if (c.setting) {
      db_.saveSetting("heartbeat_interval_minutes", *c.setting);
    } else {
      db_.db().execute("DELETE FROM settings WHERE key = ?", {"heartbeat_interval_minutes"});
    }
    const std::size_t before = heartbeats().size();
    AppState& s = start();
    EXPECT_TRUE(s.heartbeatRunning());
    EXPECT_EQ(heartbeats().size(), before + 1);  // one at once
    EXPECT_EQ(s.lastHeartbeatAt(), clock_.now());
    loop_.advance(c.interval - seconds(1));
    EXPECT_EQ(heartbeats().size(), before + 1);
    loop_.advance(seconds(1));
    EXPECT_EQ(heartbeats().size(), before + 2);
    EXPECT_EQ(heartbeats().back()["body_keys"], Json::array({"device_id"}));  // no results: the device id alone
  }
  // A new interval through the settings restarts the timer and beats at once.
  const std::size_t before = heartbeats().size();
  state_->updateSetting("heartbeat_interval_minutes", "10");
  loop_.runUntilIdle();
  EXPECT_EQ(heartbeats().size(), before + 1);
  loop_.advance(minutes(10));
  EXPECT_EQ(heartbeats().size(), before + 2);
}

TEST_F(HeartbeatTest, AnInvalidDeviceIdStartsNothing) {
  db_.saveSetting("device_id", "{" + deviceId_ + "}");
  // The healing cannot find or register a device either.
  server_->addFault({.method = "", .pathPrefix = "/rest/v1/devices", .status = 500, .body = "{}", .times = -1});
  server_->addFault({.method = "", .pathPrefix = "/functions/v1/register-device", .status = 500, .body = "{}", .times = -1});
  AppState& s = start();
  EXPECT_FALSE(s.heartbeatRunning());
  std::optional<AppState::HeartbeatAttempt::Outcome> outcome;
  s.sendHeartbeatNow([&](const AppState::HeartbeatAttempt& a) { outcome = a.outcome; });
  loop_.runUntilIdle();
  EXPECT_EQ(outcome, AppState::HeartbeatAttempt::Outcome::notRegistered);
  EXPECT_FALSE(s.heartbeatInFlight());
  loop_.advance(hours(25));
  EXPECT_TRUE(heartbeats().empty());
  EXPECT_FALSE(s.lastHeartbeatAt().has_value());
}

TEST_F(HeartbeatTest, OnlyOneHeartbeatAtATime) {
  AppState& s = start();
  ASSERT_EQ(heartbeats().size(), 1u);
  using Outcome = AppState::HeartbeatAttempt::Outcome;
  std::vector<Outcome> done;
  s.sendHeartbeatNow([&](const AppState::HeartbeatAttempt& a) { done.push_back(a.outcome); });
  EXPECT_TRUE(s.heartbeatInFlight());
  s.sendHeartbeatNow([&](const AppState::HeartbeatAttempt& a) { done.push_back(a.outcome); });  // skipped, not queued
  EXPECT_EQ(done, std::vector<Outcome>{Outcome::alreadyRunning});
  loop_.runUntilIdle();
  EXPECT_EQ(done, (std::vector<Outcome>{Outcome::alreadyRunning, Outcome::answered}));
  EXPECT_FALSE(s.heartbeatInFlight());
  EXPECT_EQ(heartbeats().size(), 2u);
}

// Two directives, the first failing; a heartbeat that fails keeps both
// results; a restart of the state finds them in the database.
TEST_F(HeartbeatTest, ResultsWaitInTheDatabaseUntilAHeartbeatCarriesThem) {
  saveSet("a", "Documents", {.scheduleType = "manual"});
  const std::string d1 = server_->queueDirective(deviceId_, "enqueue_restore_job", Json::object());
  const std::string d2 = server_->queueDirective(deviceId_, "pause_device_backups", {{"duration_hours", 2}});
  AppState& s = start();
  std::vector<Json> pending = s.pendingDirectiveResults();
  ASSERT_EQ(idsOf(pending), (std::vector<std::string>{d1, d2}));
  EXPECT_EQ(pending[0]["status"], "failed");
  EXPECT_EQ(pending[0]["error_message"], "snapshot_type and snapshot_id required");
  EXPECT_EQ(pending[1]["status"], "completed");
  EXPECT_FALSE(setOf("a").enabled());
  EXPECT_FALSE(s.backupSets().front().enabled());  // the state's list was reloaded

  const auto answeredAt = s.lastHeartbeatAt();
  clock_.advance(minutes(1));
  replyToNextHeartbeat(R"({"error":"unavailable"})", 503);
  const AppState::HeartbeatAttempt failed = beat();
  EXPECT_EQ(failed.outcome, AppState::HeartbeatAttempt::Outcome::failed);
  EXPECT_FALSE(failed.error.empty());
  ASSERT_EQ(heartbeats().size(), 2u);
  EXPECT_EQ(idsOf(heartbeats().back()["body"]), (std::vector<std::string>{d1, d2}));  // carried, then put back
  EXPECT_EQ(idsOf(s.pendingDirectiveResults()), (std::vector<std::string>{d1, d2}));
  EXPECT_EQ(s.lastHeartbeatAt(), answeredAt);
  EXPECT_TRUE(server_->directiveResults().empty());

  restart();
  AppState& again = state(kQuietTimings);
  EXPECT_EQ(idsOf(again.pendingDirectiveResults()), (std::vector<std::string>{d1, d2}));
  again.initialize();
  loop_.runUntilIdle();
  EXPECT_EQ(idsOf(heartbeats().back()["body"]), (std::vector<std::string>{d1, d2}));
  EXPECT_TRUE(again.pendingDirectiveResults().empty());
  const Json delivered = server_->directiveResults();
  ASSERT_EQ(delivered.size(), 2u);
  std::map<std::string, std::string> states;
  for (const Json& r : delivered) states[r["id"]] = r["state"];
  EXPECT_EQ(states[d1], "failed");
  EXPECT_EQ(states[d2], "completed");

  // Nothing left to send: the next heartbeat carries the device id alone.
  EXPECT_EQ(beat().outcome, AppState::HeartbeatAttempt::Outcome::answered);
  EXPECT_EQ(heartbeats().back()["body_keys"], Json::array({"device_id"}));
}

TEST_F(HeartbeatTest, ADirectiveWithAResultIsAnsweredAgainWithoutRunningAgain) {
  saveSet("a", "Documents", {.scheduleType = "manual"});
  const std::string d1 = server_->queueDirective(deviceId_, "pause_device_backups", Json::object());
  AppState& s = start();
  ASSERT_EQ(idsOf(s.pendingDirectiveResults()), (std::vector<std::string>{d1}));
  const Json first = s.pendingDirectiveResults().front();
  beat();  // delivered
  EXPECT_TRUE(s.pendingDirectiveResults().empty());

  // The user lifts the pause; the backend, which never saw the result, sends the directive again.
  db_.saveBackupSet(setOf("a").copyWith({.enabled = true, .clearPausedUntil = true}));
  clock_.advance(minutes(30));
  const std::string again =
      Json{{"pending_directives", Json::array({{{"id", d1}, {"directive_type", "pause_device_backups"}, {"payload", Json::object()}}})}}
          .dump();
  replyToNextHeartbeat(again);
  beat();
  EXPECT_TRUE(setOf("a").enabled());  // not paused a second time
  ASSERT_EQ(s.pendingDirectiveResults().size(), 1u);
  EXPECT_EQ(s.pendingDirectiveResults().front(), first);  // the same answer, resume time included

  // Sent twice in one reply while its result waits: neither copy runs, and
  // the one result goes with this very heartbeat.
  const std::string twice =
      Json{{"pending_directives", Json::array({{{"id", d1}, {"directive_type", "pause_device_backups"}},
                                               {{"id", d1}, {"directive_type", "pause_device_backups"}}})}}
          .dump();
  replyToNextHeartbeat(twice);
  beat();
  EXPECT_TRUE(setOf("a").enabled());
  EXPECT_EQ(idsOf(heartbeats().back()["body"]), (std::vector<std::string>{d1}));
  EXPECT_TRUE(s.pendingDirectiveResults().empty());
}

// Pause and resume by directive, and a pause that ends by itself; a set the
// user disabled before the pause stays disabled throughout, and another
// device's set (a mirror) is not this device's to pause.
TEST_F(HeartbeatTest, PauseAndResumeLeaveASetDisabledByHandAlone) {
  saveSet("a", "Alpha", {.scheduleType = "manual"});
  saveSet("b", "Beta", {.scheduleType = "manual"});
  saveSet("c", "Gamma", {.enabled = false, .scheduleType = "manual"});
  saveSet("m", "Mirror", {.scheduleType = "manual", .isRemoteMirror = true});
  const std::string pause = server_->queueDirective(deviceId_, "pause_device_backups", {{"duration_hours", 3}});
  AppState& s = start({.firstPoll = hours(48), .pollPeriod = hours(48), .schedulerPeriod = minutes(1)});
  for (const char* id : {"a", "b"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(setOf(id).enabled());
    ASSERT_TRUE(setOf(id).pausedUntil());
    EXPECT_EQ(setOf(id).pausedUntil()->time, clock_.now() + hours(3));
  }
  EXPECT_FALSE(setOf("c").pausedUntil());
  EXPECT_TRUE(setOf("m").enabled());
  EXPECT_FALSE(setOf("m").pausedUntil());
  Json result = s.pendingDirectiveResults().front()["result"];
  EXPECT_EQ(result["paused_set_count"], 2);

  const std::string resume = server_->queueDirective(deviceId_, "resume_device_backups", Json::object());
  beat();  // delivers the pause's result, brings the resume
  for (const char* id : {"a", "b"}) {
    EXPECT_TRUE(setOf(id).enabled()) << id;
    EXPECT_FALSE(setOf(id).pausedUntil()) << id;
  }
  EXPECT_FALSE(setOf("c").enabled());
  beat();
  std::map<std::string, Json> delivered;
  for (const auto& r : server_->directiveResults()) delivered[r["id"]] = r["result"];
  EXPECT_EQ(delivered[pause]["result"]["paused_set_count"], 2);
  EXPECT_EQ(delivered[resume]["result"]["resumed_set_count"], 2);

  // A pause that runs out: the window's scheduler lifts it on its first pass after the end.
  server_->queueDirective(deviceId_, "pause_device_backups", {{"duration_hours", 1}});
  beat();
  EXPECT_FALSE(setOf("a").enabled());
  loop_.advance(hours(1));
  for (const char* id : {"a", "b"}) {
    EXPECT_TRUE(setOf(id).enabled()) << id;
    EXPECT_FALSE(setOf(id).pausedUntil()) << id;
  }
  EXPECT_FALSE(setOf("c").enabled());
  EXPECT_TRUE(std::all_of(s.backupSets().begin(), s.backupSets().end(),
                          [](const BackupSet& set) { return set.enabled() == (set.id() != "c"); }));
  EXPECT_FALSE(setOf("m").pausedUntil());
}

// The reply's storage figures; a reply of the wrong shape fails the heartbeat
// (its results go again) yet its directives still run.
TEST_F(HeartbeatTest, ProfileSnapshotTable) {
  struct Case {
    const char* name;
    std::string reply;
    bool fails;
    std::string used, limit;  // the stored texts afterwards
  };
  const Case cases[] = {
      {"a real number is truncated", R"({"profile":{"storage_used_bytes":1234.9,"storage_limit_bytes":5000}})", false,
       "1234", "5000"},
      {"equal figures are not written again", R"({"profile":{"storage_used_bytes":1234,"storage_limit_bytes":null}})",
       false, "01234", "5000"},
      {"no profile", R"({"profile":null})", false, "01234", "5000"},
      {"a figure that is not a number", R"({"profile":{"storage_used_bytes":"lots"}})", true, "01234", "5000"},
      {"a profile that is not a map", R"({"profile":[1]})", true, "01234", "5000"},
      {"directives that are not a list", R"({"pending_directives":{"id":"x"}})", true, "01234", "5000"},
  };
  saveSet("a", "Alpha", {.scheduleType = "manual"});
  AppState& s = start();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "equal figures are not written again") db_.saveSetting("storage_used_bytes", "01234");
    // Each reply also brings a directive, and a result waits to be carried.
    const std::string id = "x" + std::to_string(++round);
    Json reply = Json::parse(c.reply);
    if (!reply.contains("pending_directives"))
      reply["pending_directives"] = Json::array({{{"id", id}, {"directive_type", "resume_device_backups"}}});
    const std::vector<Json> waiting = s.pendingDirectiveResults();
    replyToNextHeartbeat(reply.dump());
    beat();
    EXPECT_EQ(db_.getSetting("storage_used_bytes").value_or(""), c.used);
    EXPECT_EQ(db_.getSetting("storage_limit_bytes").value_or(""), c.limit);
    EXPECT_EQ(s.settings().storageLimitBytes, 5000);
    const std::vector<std::string> now = idsOf(s.pendingDirectiveResults());
    // The results carried stay when the heartbeat failed and leave when it went through.
    for (const std::string& carried : idsOf(waiting))
      EXPECT_EQ(std::count(now.begin(), now.end(), carried), c.fails ? 1 : 0) << carried;
    if (std::string(c.name) != "directives that are not a list") {
      EXPECT_EQ(std::count(now.begin(), now.end(), id), 1);  // the reply's directive ran either way
    }
  }
}

TEST_F(HeartbeatTest, BrandingFromTheProfileKeepsWhatTheRowLacks) {
  db_.saveSetting("logo_url", "https://old.example/logo.png");
  server_->query("UPDATE profiles SET brand_company_name = 'Acme Backup' WHERE id = ?", Json::array({userId_}));
  AppState& s = start();
  EXPECT_EQ(s.settings().brandCompanyName.value_or(""), "Acme Backup");
  EXPECT_EQ(s.settings().logoUrl.value_or(""), "https://old.example/logo.png");
  EXPECT_EQ(db_.getSetting("brand_company_name").value_or(""), "Acme Backup");

  // A refused read changes nothing.
  server_->query("UPDATE profiles SET brand_company_name = 'Other' WHERE id = ?", Json::array({userId_}));
  server_->addFault({.method = "GET", .pathPrefix = "/rest/v1/profiles", .status = 500, .body = "{}"});
  bool done = false;
  s.refreshBranding([&] { done = true; });
  loop_.runUntilIdle();
  EXPECT_TRUE(done);
  EXPECT_EQ(s.settings().brandCompanyName.value_or(""), "Acme Backup");
}

TEST_F(HeartbeatTest, RecipientsFollowThisDevicesEditsOnly) {
  auto account = [&] {
    std::vector<std::string> out;
    for (const Json& row : portal_->listNotificationEmails()) out.push_back(row["email"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto recipientCalls = [&] {
    int n = 0;
    for (const auto& r : server_->requests())
      if (r["path"] == "/functions/v1/notification-emails") ++n;
    return n;
  };
  // Empty at start-up: no synchronisation at all.
  AppState& s = start();
  EXPECT_EQ(recipientCalls(), 0);
  restart();

  db_.saveSetting("notification_emails", " Ada@Example.COM ,ada@example.com, nobody@");
  start();
  EXPECT_EQ(account(), (std::vector<std::string>{"ada@example.com"}));
  portal_->createNotificationEmail("boss@example.com");  // added on the portal

  std::exception_ptr failure;
  state_->updateSetting("notification_emails", "");
  loop_.runUntilIdle();
  EXPECT_EQ(account(), (std::vector<std::string>{"boss@example.com"}));  // only this device's address went
  state_->syncNotificationEmailsToCloud([&](std::exception_ptr e) { failure = e; });
  loop_.runUntilIdle();
  EXPECT_FALSE(failure);
  (void)s;
}

// ---- On the fixture's scripted backend

TEST_F(AppStateTest, DirectivesRunWithTheParsedDeviceKey) {
  const std::string hexKey(64, 'a');
  struct Case {
    const char* name;
    std::string key;
    bool keyUsed;
  };
  const Case cases[] = {{"64 hexadecimal digits", hexKey, true},
                        {"base64 of 32 bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", true},
                        {"64 characters, one not hexadecimal", "g" + hexKey.substr(1), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (state_) {
      state_->dispose();
      loop_.runUntilIdle();
      state_.reset();
    }
    signIn();
    db_.saveSetting("device_key", c.key);
    db_.saveSetting(kDirectiveResultsSetting, "");
    db_.saveSetting(kDirectiveRestoreRootSetting, folder("restores"));  // nothing outside the scratch folder
    bool sent = false;
    transport_->setHandler([&](const RecordedRequest& r) {
      HttpResponse response;
      response.status = 200;
      std::string body = R"({"data":{}})";
      if (r.url.find("/device-heartbeat") != std::string::npos && !sent) {
        sent = true;
        body = R"({"pending_directives":[{"id":"r1","directive_type":"enqueue_restore_job",
                   "payload":{"snapshot_type":"file","snapshot_id":"snap-1","destination":"restored"}}]})";
      }
      response.body = toBytes(body);
      return response;
    });
    AppState& s = state();
    s.initialize();
    loop_.runUntilIdle();
    const std::vector<Json> pending = s.pendingDirectiveResults();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["status"], "failed");
    const std::string error = pending[0].value("error_message", "");
    // With a key the restore goes on to the snapshot (which has no files here).
    if (c.keyUsed) {
      EXPECT_EQ(error, "Snapshot snap-1 has no files");
    } else {
      EXPECT_EQ(error, "Device key not available. The agent is not fully authenticated.");
    }
  }
}

TEST_F(AppStateTest, ServerCapabilitiesFromTheDetections) {
  signIn();
  HypervVmInfo vm;
  vm.id = "vm-1";
  vm.name = "Web";
  capabilities_.hyperv = true;
  capabilities_.sql = true;
  capabilities_.vms = {vm};
  AppState& s = state();
  s.initialize();  // start-up detects in the background
  loop_.runUntilIdle();
  EXPECT_EQ(s.hypervStatus(), HypervStatus::available);
  EXPECT_EQ(s.sqlServerStatus(), SqlServerStatus::available);
  EXPECT_EQ(s.systemStateStatus(), SystemStateStatus::notDetected);
  EXPECT_EQ(s.bmrStatus(), BmrStatus::notDetected);  // its test raised
  ASSERT_EQ(s.hypervVMs().size(), 1u);
  EXPECT_EQ(capabilities_.cleanups, 1);

  // Hyper-V gone: the machines keep their last list, no clean-up, no refresh.
  capabilities_.hyperv = false;
  capabilities_.sysstate = true;
  capabilities_.bmr = true;
  capabilities_.vms = {};
  bool done = false;
  s.detectServerCapabilities([&] { done = true; });
  loop_.runUntilIdle();
  EXPECT_TRUE(done);
  EXPECT_EQ(s.hypervStatus(), HypervStatus::notDetected);
  EXPECT_EQ(s.systemStateStatus(), SystemStateStatus::available);
  EXPECT_EQ(s.bmrStatus(), BmrStatus::available);
  EXPECT_EQ(s.hypervVMs().size(), 1u);
  EXPECT_EQ(capabilities_.enumerations, 1);
  EXPECT_EQ(capabilities_.cleanups, 1);
  s.refreshHypervVMs();
  loop_.runUntilIdle();
  EXPECT_EQ(capabilities_.enumerations, 1);

  // The role installed meanwhile: refreshing the machines detects again,
  // every workload, and lists them.
  capabilities_.hyperv = true;
  capabilities_.sql = false;
  capabilities_.vms = {vm};
  done = false;
  s.refreshHypervVMs([&] { done = true; });
  loop_.runUntilIdle();
  EXPECT_TRUE(done);
  EXPECT_EQ(s.hypervStatus(), HypervStatus::available);
  EXPECT_EQ(s.sqlServerStatus(), SqlServerStatus::notDetected);
  EXPECT_EQ(s.hypervVMs().size(), 1u);
  EXPECT_EQ(capabilities_.enumerations, 2);
}

}  // namespace
}  // namespace corvane::testing
