// The window's backup-set synchronisation under virtual time against the
// account-backend stand-in: one at start-up and sign-in, then every 1800
// seconds; one at a time; sets reloaded and listeners told only when the
// local sets changed; nothing sent without an account.
#include <gtest/gtest.h>

#include "account_backend/account_backend_server.h"
#include "api/supabase_auth.h"
#include "net/curl_http_transport.h"
#include "services/app_state/app_state_test_fixture.h"
#include "services/sync/backup_set_server_row.h"
#include "services/sync/backup_set_sync_service.h"
#include "services/sync/set_deletion.h"

namespace corvane::testing {
namespace {

using std::chrono::seconds;

constexpr const char* kApiKey = "public-anon-key-for-tests";
constexpr const char* kEmail = "ada@example.com";
constexpr const char* kPassword = "correct horse battery";

class AppStateSetSyncTest : public AppStateTest {
 protected:
  void SetUp() override {
    AppStateTest::SetUp();
    standin::AccountBackendOptions options;
    options.dbPath = (scratch() / "backend.db").string();
    options.apiKey = kApiKey;
    server_ = std::make_unique<standin::AccountBackendServer>(options);
    server_->start(0);
    userId_ = server_->createUser(kEmail, kPassword);
    endpoint_.projectUrl = server_->rootUrl();
    endpoint_.apiKey = kApiKey;
    endpoint_.timeout = std::chrono::seconds(10);
    session_ = SupabaseAuth(endpoint_, std::make_shared<CurlHttpTransport>()).signIn(std::nullopt, kEmail, kPassword);
    // This machine's device, registered as the sign-in page does.
    auto mine = client();
    const Json reg = mine->registerDevice("THIS-PC", "10.0.19045", "1.27.3");
    deviceId_ = reg["data"]["device_id"];
    db_.saveSetting("supabase_url", server_->functionsUrl());
    db_.saveSetting("supabase_anon_key", kApiKey);
    db_.saveSetting("device_key", reg["data"]["device_key"].get<std::string>());
    realBackend_ = true;
  }
  void TearDown() override {
    AppStateTest::TearDown();
    server_->stop();
  }

  std::unique_ptr<BackupApiClient> client() {
    auto api = BackupApiClient::forEndpoint(endpoint_, {});
    api->setAuth(session_.accessToken, session_.refreshToken);
    return api;
  }

  void signInHere() {
    db_.saveSetting("access_token", session_.accessToken);
    db_.saveSetting("refresh_token", session_.refreshToken);
    db_.saveSetting("account_user_id", userId_);
    db_.saveSetting("device_id", deviceId_);
  }

  // A set another device of the account owns, as that device pushes it.
  void pushFromOtherDevice(const std::string& id, const std::string& name) {
    BackupSet set({.id = id,
                   .name = name,
                   .includePaths = {"/data"},
                   .scheduleType = "manual",
                   .destinations = {DestinationConfig(BackupDestination::localPc, "/backups/other")},
                   .owningDeviceId = std::string(kOtherDevice)});
    client()->upsertRemoteBackupSet(backupSetToServerRow(set));
  }

  // The owner the account holds for a set: its id, "none", or "absent" (no row).
  std::string backendOwnerOf(const std::string& setId) const {
    const auto rows = server_->query("SELECT row FROM backup_sets WHERE id = ?", Json::array({setId}));
    if (rows.empty()) return "absent";
    const Json row = Json::parse(rows[0]["row"].get<std::string>());
    const auto owner = row.find("owning_device_id");
    return owner != row.end() && owner->is_string() ? owner->get<std::string>() : "none";
  }

  std::size_t pulls() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests())
      if (r["method"] == "GET" && r["path"] == "/functions/v1/backup-sets-sync") ++n;
    return n;
  }

  std::vector<std::string> stateSetNames() const {
    std::vector<std::string> names;
    for (const BackupSet& s : state_->backupSets()) names.push_back(s.name());
    return names;
  }

  static constexpr const char* kOtherDevice = "0f0e0d0c-0b0a-4908-8706-050403020100";
  std::unique_ptr<standin::AccountBackendServer> server_;
  std::string userId_;
  std::string deviceId_;
  BackendEndpoint endpoint_;
  AuthResult session_;
};

TEST_F(AppStateSetSyncTest, StartUpSynchronisesOnceThenEvery1800Seconds) {
  pushFromOtherDevice("other-1", "Laptop documents");
  signInHere();
  AppState& s = state();
  s.initialize();
  loop_.runUntilIdle();
  EXPECT_EQ(pulls(), 1u);
  EXPECT_EQ(stateSetNames(), (std::vector<std::string>{"Laptop documents"}));
  ASSERT_EQ(s.backupSets().size(), 1u);
  EXPECT_TRUE(s.backupSets().front().isRemoteMirror());
  EXPECT_FALSE(s.setSyncInProgress());

  pushFromOtherDevice("other-2", "Laptop photos");
  loop_.advance(seconds(1799));
  EXPECT_EQ(pulls(), 1u);
  loop_.advance(seconds(1));
  EXPECT_EQ(pulls(), 2u);
  EXPECT_EQ(s.backupSets().size(), 2u);
  loop_.advance(seconds(1800));
  EXPECT_EQ(pulls(), 3u);

  // Signed out: the timer is gone.
  s.logout();
  loop_.advance(seconds(3600));
  EXPECT_EQ(pulls(), 3u);
}

TEST_F(AppStateSetSyncTest, SignInSynchronisesAndPushesOwnChangedSets) {
  AppState& s = state();
  s.initialize();
  loop_.runUntilIdle();
  EXPECT_EQ(pulls(), 0u);  // signed out: nothing sent
  // A set made before sign-in is this device's and waits to be pushed.
  saveSet("mine", "Desktop", {.scheduleType = "manual"});
  db_.saveSetting("device_id", deviceId_);
  s.registerDevice(deviceId_, db_.getSetting("device_key").value_or(""));
  const int before = notifies_;
  s.login(session_.accessToken, kEmail, session_.refreshToken, userId_);
  loop_.runUntilIdle();
  EXPECT_EQ(pulls(), 1u);
  ASSERT_EQ(s.backupSets().size(), 1u);
  EXPECT_FALSE(s.backupSets().front().remoteDirty());  // reloaded after the push
  EXPECT_EQ(s.backupSets().front().owningDeviceId().value_or(""), deviceId_);
  EXPECT_GT(notifies_, before + 1);  // the sign-in's notification and the reload's
  const auto atBackend = server_->query("SELECT id FROM backup_sets");
  ASSERT_EQ(atBackend.size(), 1u);
  EXPECT_EQ(atBackend[0]["id"], "mine");
}

// A set made while signed out, then a sign-in whose synchronisation runs
// before the device is registered: the account first holds the set without
// an owner, and once the device is registered (before any other push) it
// holds this machine's device id as the set's owner. A second machine of the
// account pulls it, before and after, as another device's set it never runs.
TEST_F(AppStateSetSyncTest, SetMadeWhileSignedOutIsSentWithThisDeviceAsOwnerOnceRegistered) {
  AppState& s = state();
  s.initialize();
  loop_.runUntilIdle();
  saveSet("made-here", "Desktop", {.scheduleType = "manual"});
  s.login(session_.accessToken, kEmail, session_.refreshToken, userId_);
  loop_.runUntilIdle();
  auto backendOwner = [&] { return backendOwnerOf("made-here"); };
  ASSERT_EQ(backendOwner(), "none");
  // Sent without an owner, it stays marked for the push that names one.
  EXPECT_TRUE(db_.getBackupSet("made-here")->remoteDirty());

  // The second machine: its own database and device.
  const std::string here = std::getenv("PROGRAMDATA");
  ::setenv("PROGRAMDATA", (scratch() / "machine-b").c_str(), 1);
  LocalDb dbB;
  dbB.db();
  ::setenv("PROGRAMDATA", here.c_str(), 1);
  auto apiB = client();
  BackupSetSyncService syncB(*apiB, dbB);
  auto pulledOnB = [&] {
    EXPECT_FALSE(syncB.sync(userId_, std::string(kOtherDevice)).error);
    return dbB.getBackupSet("made-here");
  };
  std::optional<BackupSet> onB = pulledOnB();
  ASSERT_TRUE(onB);
  EXPECT_TRUE(onB->isRemoteMirror());  // no owner yet: read-only there, never its own
  EXPECT_TRUE(onB->ownedByAnotherDevice());

  s.registerDevice(deviceId_, db_.getSetting("device_key").value_or(""));
  loop_.runUntilIdle();
  EXPECT_EQ(backendOwner(), deviceId_);
  const std::optional<BackupSet> local = db_.getBackupSet("made-here");
  EXPECT_EQ(local->owningDeviceId().value_or(""), deviceId_);
  EXPECT_FALSE(local->remoteDirty());
  EXPECT_FALSE(local->ownedByAnotherDevice());

  onB = pulledOnB();
  ASSERT_TRUE(onB);
  EXPECT_EQ(onB->owningDeviceId().value_or(""), deviceId_);
  EXPECT_TRUE(onB->isRemoteMirror());
  EXPECT_TRUE(onB->ownedByAnotherDevice());
}

// Registration while the sign-in's synchronisation is still running: the
// set is sent with its owner by one more synchronisation right after.
TEST_F(AppStateSetSyncTest, RegistrationDuringTheSignInSynchronisationSendsTheOwnerRightAfter) {
  AppState& s = state();
  s.initialize();
  loop_.runUntilIdle();
  saveSet("made-here", "Desktop", {.scheduleType = "manual"});
  s.login(session_.accessToken, kEmail, session_.refreshToken, userId_);
  ASSERT_TRUE(s.setSyncInProgress());
  s.registerDevice(deviceId_, db_.getSetting("device_key").value_or(""));
  loop_.runUntilIdle();
  EXPECT_EQ(backendOwnerOf("made-here"), deviceId_);
  EXPECT_FALSE(db_.getBackupSet("made-here")->remoteDirty());
  EXPECT_FALSE(s.setSyncInProgress());
}

TEST_F(AppStateSetSyncTest, OneAtATimeAndNoNotificationWhenNothingChanged) {
  signInHere();
  AppState& s = state();
  s.initialize();
  loop_.runUntilIdle();
  ASSERT_EQ(pulls(), 1u);

  std::vector<std::string> results;
  auto record = [&](const std::optional<BackupSetSyncResult>& r) { results.push_back(r ? r->toString() : "none"); };
  const int before = notifies_;
  s.syncBackupSetsNow(record);
  EXPECT_TRUE(s.setSyncInProgress());
  s.syncBackupSetsNow(record);  // refused at once while the first runs
  EXPECT_EQ(results, (std::vector<std::string>{"none"}));
  loop_.runUntilIdle();
  EXPECT_EQ(results, (std::vector<std::string>{
                         "none", "BackupSetSyncResult(pulled=0, pushed=0, tombstones=0, conflicts=0)"}));
  EXPECT_EQ(pulls(), 2u);
  // Only the flag's start and end were told, with the sets' area; the list is as it was.
  EXPECT_EQ(notifies_, before + 2);
  EXPECT_EQ(areas_.back(), StateAreas(StateArea::sets));
  EXPECT_FALSE(s.setSyncInProgress());

  // A failed pull is a result too, and frees the next synchronisation.
  server_->addFault({.method = "GET", .pathPrefix = "/functions/v1/backup-sets-sync", .status = 503,
                     .body = R"({"error":"maintenance"})"});
  s.syncBackupSetsNow(record);
  loop_.runUntilIdle();
  EXPECT_EQ(results.back().rfind("BackupSetSyncResult(error=\"pull failed: ", 0), 0u) << results.back();
  EXPECT_FALSE(s.setSyncInProgress());
  s.syncBackupSetsNow(record);
  loop_.runUntilIdle();
  EXPECT_EQ(pulls(), 4u);
}

// A deletion made here while signed out, when another installation took the
// set over before this machine could tell the account: the synchronisation
// at the next sign-in sends nothing, and the window says so.
TEST_F(AppStateSetSyncTest, ADeletionDroppedBecauseAnotherInstallationRunsTheSetIsTold) {
  BackupSet docs({.id = "docs", .name = "Docs", .includePaths = {"/data"}, .scheduleType = "manual",
                  .destinations = {DestinationConfig(BackupDestination::localPc, "/backups")},
                  .owningDeviceId = deviceId_});
  Json row = backupSetToServerRow(docs, std::string("inst-of-the-new-owner"));
  row["owning_device_id"] = kOtherDevice;
  row["taken_over_at"] = "2026-02-01T10:00:00Z";
  client()->upsertRemoteBackupSet(row);
  recordSetDeletedHere(db_, "docs");
  signInHere();
  AppState& s = state();
  s.initialize();
  loop_.runUntilIdle();
  EXPECT_EQ(backendOwnerOf("docs"), kOtherDevice);
  EXPECT_TRUE(server_->query("SELECT id FROM backup_sets WHERE id = 'docs' AND deleted_at IS NULL").size() == 1);
  EXPECT_TRUE(pendingSetDeletions(db_).empty());
  EXPECT_EQ(toasts(), (std::vector<std::string>{
                          "Backup set not deleted at your account | \"Docs\" was taken over by device " +
                          std::string(kOtherDevice) +
                          " before this machine could tell your account of its deletion, so your account keeps it: "
                          "that device runs it, its restore points stay, and this machine lists it as that device's set."}));
}

TEST_F(AppStateSetSyncTest, WithoutAnAccountNothingIsSent) {
  signInHere();
  db_.db().execute("DELETE FROM settings WHERE key = 'account_user_id'");
  AppState& s = state();
  s.initialize();
  loop_.runUntilIdle();
  EXPECT_FALSE(s.setSyncRunning());  // start-up starts no synchronisation without an account
  std::optional<BackupSetSyncResult> result;
  s.syncBackupSetsNow([&](const std::optional<BackupSetSyncResult>& r) { result = r; });
  loop_.runUntilIdle();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error.value_or(""), "not signed in (no accountUserId)");
  EXPECT_EQ(pulls(), 0u);
}

}  // namespace
}  // namespace corvane::testing
