// Set management of the application state against the account-backend
// stand-in: adding, changing and deleting sets with mirrors refused, the
// deletion with clean-up (flags, failed steps, run logs of sets whose ids
// share a prefix, mirrors, live run leases) and the end of expired pauses.
#include <gmock/gmock.h>
#include <unistd.h>

#include <fstream>

#include "common/errors.h"
#include "platform/paths.h"
#include "services/app_state/app_state_log.h"
#include "services/app_state/app_state_standin_test_fixture.h"
#include "services/housekeeping/faulty_backend_test_fixture.h"
#include "services/jobs/job_backends.h"
#include "services/orchestration/run_lease.h"
#include "services/scheduling/row_holder_test_fixture.h"
#include "services/sync/backup_set_server_row.h"
#include "services/sync/set_deletion.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr const char* kOtherDevice = "0f0e0d0c-0b0a-4908-8706-050403020100";

// A destination's backend that fails chosen deletes, over the real folder.
struct OwningFaultyBackend : testing_support::FaultyBackend {
  // The base is initialised before the members, so *inner is dereferenced while the pointer is
  // still set and only then moved into keep. From there on keep holds the real backend alive for
  // as long as the wrapper exists.
  explicit OwningFaultyBackend(std::shared_ptr<BackupBackend> inner)
      : FaultyBackend(*inner), keep(std::move(inner)) {}
  std::shared_ptr<BackupBackend> keep;
};

class AppStateSetsTest : public AppStateStandinTest {
 protected:
  // buildBackend_ has to be set before state() is called, because state() copies it into the
  // dependencies of the new AppState. The lambda reads the failure sets and onBuild_ through this
  // at each build, so a test can still change them after start-up; a change reaches only backends
  // built later.
  void SetUp() override {
    AppStateStandinTest::SetUp();
    buildBackend_ = [this](const DestinationConfig& d, std::shared_ptr<RateLimiter> limiter) -> std::shared_ptr<BackupBackend> {
      auto backend = std::make_shared<OwningFaultyBackend>(buildDestinationBackend(d, std::move(limiter)));
      backend->throwOnDelete = throwOnDelete_;
      backend->refuseDeletes = refuseDeletes_;
      // Gives a test a moment inside a running clean-up at which it can look at the database. An
      // empty function is skipped, since calling it would throw.
      if (onBuild_) onBuild_();
      return backend;
    };
  }

  fs::path logsDir() const { return paths::userDataDir() / "diagnostic-runs"; }
  // The closing slash keeps neighbours apart: the prefix of "all" ends in "sets/all/", which is no
  // prefix of "sets/all-extra/" or "sets/all0/".
  std::string prefixOf(const std::string& setId) const { return "users/" + userId_ + "/sets/" + setId + "/"; }

  static void writeFile(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Every file under a folder, relative to it.
  static std::vector<std::string> filesUnder(const fs::path& root) {
    std::vector<std::string> out;
    // A folder that does not exist counts as empty, where the iterator would throw. The checks
    // therefore hold whether a wipe removes the folders or only the files in them.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).generic_string());
    // Directory iteration has no defined order, and callers compare the result with fixed, ordered
    // lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Three stored objects of the set, and objects of sets whose ids begin
  // with the same characters beside them.
  void storeData(const fs::path& dest, const std::string& setId) {
    for (const char* key : {"manifests/1.json", "packs/1.pack", "packs/1.idx"}) writeFile(dest / (prefixOf(setId) + key));
    writeFile(dest / (prefixOf(setId + "-extra") + "manifests/1.json"));
    writeFile(dest / (prefixOf(setId + "0") + "manifests/1.json"));
  }
  // Two run logs of the set; logs of sets whose ids share its first
  // characters, a log in a sub-folder and a folder named like a log.
  void storeLogs(const std::string& setId) {
    writeFile(logsDir() / (setId + "-1700000000000.log"));
    writeFile(logsDir() / (setId + "-1700000001000.log"));
    writeFile(logsDir() / (setId + "-extra-1700000000000.log"));
    writeFile(logsDir() / (setId + "0-1700000000000.log"));
    writeFile(logsDir() / "older" / (setId + "-1600000000000.log"));
    // This folder fits the name pattern of a run log but is not a regular file. filesUnder leaves
    // it out, so a test that cares about it has to check it separately with is_directory.
    fs::create_directories(logsDir() / (setId + "-1700000002000.log"));
  }
  std::vector<std::string> logsOf(const std::string& setId) const {
    std::vector<std::string> out;
    // The match is a plain substring, wide on purpose so that neighbours and sub-folders show up
    // too. After storeLogs it gives five entries: two logs of the set, the "-extra" one, the "0"
    // one and the one under older/. Ids used together in one test must not contain each other.
    for (const std::string& f : filesUnder(logsDir()))
      if (f.find(setId) != std::string::npos) out.push_back(f);
    return out;
  }
  void storeReports(const std::string& setId) {
    api_->sendBackupReport({{"backup_set_id", setId}, {"status", "completed"}});
    api_->sendBackupReport({{"backup_set_id", setId + "-extra"}, {"status", "completed"}});
  }
  std::int64_t reportsAtBackend(const std::string& setId) const {
    return server_->query("SELECT COUNT(*) AS n FROM reports WHERE backup_set_id = ?", Json::array({setId}))[0]["n"]
        .get<std::int64_t>();
  }
  // "live", "deleted" or "absent".
  std::string backendRow(const std::string& setId) const {
    const Json rows = server_->query("SELECT deleted_at FROM backup_sets WHERE id = ?", Json::array({setId}));
    // The backend marks a deleted set with deleted_at and keeps its row, so "deleted" proves that
    // the deletion arrived, while "absent" means the set was never pushed.
    if (rows.empty()) return "absent";
    return rows[0]["deleted_at"].is_null() ? "live" : "deleted";
  }
  // The owner's row of a set this device sees as a mirror after a pull.
  void storeOthersSet(const BackupSet& set) {
    // Sent with this account's client, but with another device as the owner. The row reaches the
    // local database only when the state pulls, so this has to come before state() for the first
    // synchronisation to bring the mirror in.
    api_->upsertRemoteBackupSet(backupSetToServerRow(set.copyWith({.owningDeviceId = std::string(kOtherDevice)})));
  }

  struct CleanupOutcome {
    bool called = false;
    std::exception_ptr error;
    BackupSetCleanupReport report;
  };
  CleanupOutcome cleanUp(const std::string& setId, BackupSetCleanupOptions options) {
    CleanupOutcome out;
    // The callback writes into out by reference, which is valid because the loop is run until idle
    // before the function returns. called tells a callback without an error from one that never
    // came. A refusal thrown by the call itself passes straight through to the test.
    state_->removeBackupSetWithCleanup(setId, options, [&](std::exception_ptr e, const BackupSetCleanupReport& r) {
      out.called = true;
      out.error = e;
      out.report = r;
    });
    loop_.runUntilIdle();
    return out;
  }
  // Looks in the state's list in memory, which is separate from the database row; the tests check
  // both because one could change without the other.
  bool listed(const std::string& setId) const {
    for (const BackupSet& s : state_->backupSets())
      if (s.id() == setId) return true;
    return false;
  }

  std::set<std::string> throwOnDelete_;
  std::set<std::string> refuseDeletes_;
  std::function<void()> onBuild_;
};

// ---- Adding, changing and deleting

TEST_F(AppStateSetsTest, OwnSetsAreAddedChangedAndDeletedHereAndAtTheBackend) {
  AppState& s = state();
  s.addBackupSet(manualSet("own", "Own"));
  // The add itself, then the start of the synchronisation it set going.
  EXPECT_EQ(notifies_, 2);
  EXPECT_TRUE(s.setSyncInProgress());
  loop_.runUntilIdle();
  ASSERT_TRUE(listed("own"));
  // Owned by this device, and pushed by the synchronisation the change started.
  EXPECT_EQ(db_.getBackupSet("own")->owningDeviceId(), deviceId_);
  EXPECT_FALSE(db_.getBackupSet("own")->remoteDirty());
  EXPECT_EQ(backendRow("own"), "live");

  s.updateBackupSet(manualSet("own", "Own renamed"));
  loop_.runUntilIdle();
  EXPECT_EQ(db_.getBackupSet("own")->name(), "Own renamed");
  // The row column holds the set as text, so finding the new name in it shows that the change was
  // pushed and not just stored locally.
  EXPECT_EQ(server_->query("SELECT row FROM backup_sets WHERE id = 'own'")[0]["row"].get<std::string>().find("Own renamed") !=
                std::string::npos,
            true);

  bool done = false;
  s.removeBackupSet("own", [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    done = true;
  });
  loop_.runUntilIdle();
  EXPECT_TRUE(done);
  EXPECT_FALSE(db_.getBackupSet("own"));
  EXPECT_FALSE(listed("own"));
  EXPECT_EQ(backendRow("own"), "deleted");

  EXPECT_THROW(
      try { s.removeBackupSet("nope"); } catch (const StateError& e) {
        // The inner catch checks the message and throws again, so that EXPECT_THROW still sees the
        // exception and checks its type.
        EXPECT_STREQ(e.what(), "backup set nope not found");
        throw;
      },
      StateError);
}

TEST_F(AppStateSetsTest, AnAddKeepsTheOwnerItNamesAndOtherwiseTakesThisDevice) {
  db_.saveSetting("access_token", "");  // signed out: no synchronisation rewrites the rows
  AppState& s = state();
  s.addBackupSet(manualSet("mine", "Mine"));
  s.addBackupSet(manualSet("given", "Given", {.owningDeviceId = std::string("11111111-2222-4333-8444-555555555555")}));
  EXPECT_EQ(db_.getBackupSet("mine")->owningDeviceId(), deviceId_);
  EXPECT_EQ(db_.getBackupSet("given")->owningDeviceId(), "11111111-2222-4333-8444-555555555555");
  // Nothing was pushed while signed out, so the mark stays set. In the signed-in test above, the
  // synchronisation clears it.
  EXPECT_TRUE(db_.getBackupSet("mine")->remoteDirty());
}

TEST_F(AppStateSetsTest, ANewSetWithAStoredIdTakesTheNextFreeIdAndReplacesNothing) {
  AppState& s = state();
  // Two consecutive ids are stored first so that one step is not enough: the third add asks for
  // 1765800000000, finds that and 1765800000001 taken, and ends at 1765800000002.
  s.addBackupSet(manualSet("1765800000000", "First"));
  s.addBackupSet(manualSet("1765800000001", "Second"));
  s.addBackupSet(manualSet("1765800000000", "Third"));  // created in the same millisecond
  loop_.runUntilIdle();
  EXPECT_EQ(db_.getBackupSet("1765800000000")->name(), "First");
  EXPECT_EQ(db_.getBackupSet("1765800000001")->name(), "Second");
  ASSERT_TRUE(db_.getBackupSet("1765800000002"));
  EXPECT_EQ(db_.getBackupSet("1765800000002")->name(), "Third");
  EXPECT_TRUE(listed("1765800000002"));
  // An id that cannot step is refused, and the stored set stays.
  s.addBackupSet(manualSet("own", "Own"));
  EXPECT_THROW(s.addBackupSet(manualSet("own", "Other")), StateError);
  EXPECT_EQ(db_.getBackupSet("own")->name(), "Own");
}

TEST_F(AppStateSetsTest, MirrorsAreNeitherAddedOverNorChangedNorDeleted) {
  storeOthersSet(manualSet("theirs", "Theirs"));
  AppState& s = state();  // its first synchronisation pulls the mirror
  const std::optional<BackupSet> mirror = db_.getBackupSet("theirs");
  ASSERT_TRUE(mirror && mirror->isRemoteMirror());
  // The whole set is kept as JSON so that the comparison at the end covers every field it writes,
  // not just the name that the calls try to change.
  const Json before = mirror->toJson();

  s.updateBackupSet(mirror->copyWith({.name = "Renamed"}));
  // A copy the page built without the mirror mark is refused as well.
  s.updateBackupSet(manualSet("theirs", "Rebuilt"));
  s.addBackupSet(manualSet("theirs", "Taken over"));
  bool done = false;
  // Deleting a mirror this way is refused quietly: the callback still comes, without an error, and
  // both the local row and the owner's row stay.
  s.removeBackupSet("theirs", [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    done = true;
  });
  loop_.runUntilIdle();

  EXPECT_TRUE(done);
  // state() resets the counter after start-up, so zero means that none of the refused calls told
  // the listeners of a change.
  EXPECT_EQ(notifies_, 0);
  ASSERT_TRUE(db_.getBackupSet("theirs"));
  EXPECT_EQ(db_.getBackupSet("theirs")->toJson(), before);
  EXPECT_EQ(backendRow("theirs"), "live");
}

TEST_F(AppStateSetsTest, AChangeKeepsTheLastRunThatOnlyRunsWrite) {
  // Signed out, so that no synchronisation pushes the change and clears remoteDirty before it is
  // checked.
  db_.saveSetting("access_token", "");
  const IsoTime lastRun = IsoTime::utcNow();
  db_.saveBackupSet(manualSet("own", "Own", {.lastRun = lastRun, .lastRunStatus = "completed", .fileCount = 9,
                                             .totalSizeBytes = 900, .lastRunLogPath = "/logs/own-1.log",
                                             .owningDeviceId = deviceId_, .remoteDirty = false}));
  AppState& s = state();
  // The page's copy was taken before the run ended.
  s.updateBackupSet(manualSet("own", "Own", {.enabled = false}));
  // The page's copy carried no last run, counts, log path or owner. Those values must come from
  // the stored row, while enabled comes from the copy.
  const BackupSet stored = *db_.getBackupSet("own");
  EXPECT_FALSE(stored.enabled());
  EXPECT_TRUE(stored.remoteDirty());
  EXPECT_EQ(stored.lastRun(), lastRun);
  EXPECT_EQ(stored.lastRunStatus(), "completed");
  EXPECT_EQ(stored.fileCount(), 9);
  EXPECT_EQ(stored.totalSizeBytes(), 900);
  EXPECT_EQ(stored.lastRunLogPath(), "/logs/own-1.log");
  EXPECT_EQ(stored.owningDeviceId(), deviceId_);
}

TEST_F(AppStateSetsTest, ADeletionTheBackendRefusesKeepsTheLocalRowAndSignedOutOnlyTheLocalRowGoes) {
  db_.saveBackupSet(manualSet("kept", "Kept"));
  db_.saveBackupSet(manualSet("local", "Local"));
  AppState& s = state();
  // The sets were saved straight into the local database; the synchronisation at start-up pushed
  // them, so there is a row at the backend to delete.
  ASSERT_EQ(backendRow("kept"), "live");

  replyOnce("DELETE", "/backup-sets-sync", R"({"error":"backend down"})", 503);
  s.removeBackupSet("kept");
  loop_.runUntilIdle();
  EXPECT_TRUE(db_.getBackupSet("kept"));
  EXPECT_TRUE(listed("kept"));

  s.logout();
  // Signed out the sets list is empty; it comes back with the next start.
  s.initialize();
  loop_.runUntilIdle();
  s.removeBackupSet("local");
  loop_.runUntilIdle();
  EXPECT_FALSE(db_.getBackupSet("local"));
  EXPECT_EQ(backendRow("local"), "live");
  // The deletion that could not be sent is remembered in the local database. Without that record
  // the next pull would bring the set back, since its row at the backend is still live.
  ASSERT_EQ(pendingSetDeletions(db_).size(), 1u);

  // Signed in again: the first synchronisation tells the account, and does
  // not pull the set back before.
  const AuthResult again = auth_->signIn(std::nullopt, kEmail, kPassword);
  s.login(again.accessToken, kEmail, again.refreshToken, userId_);
  loop_.runUntilIdle();
  EXPECT_EQ(backendRow("local"), "deleted");
  EXPECT_FALSE(db_.getBackupSet("local"));
  EXPECT_TRUE(pendingSetDeletions(db_).empty());
}

// ---- Deletion with clean-up

TEST_F(AppStateSetsTest, CleanupTable) {
  struct Case {
    std::string id{};
    // The three flags choose, in this order, the stored backup data, the run logs and the reports.
    BackupSetCleanupOptions options{};
    bool mirror = false;
    bool brokenFirstDestination = false;
    bool failDeletes = false;
    bool failReports = false;
    std::string summary{};
    // Compared exactly, except in the case with failDeletes, whose messages the loop checks with
    // matchers of its own.
    std::vector<std::string> errors{};
    bool dataWiped = false;
    bool logsDeleted = false;
    bool reportsDeleted = false;
  };
  const std::string other = kOtherDevice;
  // The summaries follow from the stored items: three objects, two logs and one report for each
  // set. In "failing" one delete throws and one is refused, which leaves 1 file deleted, and the
  // failed report request makes 3 failed steps. In "mirror" the data and the reports are skipped,
  // and each skip counts as a failed step, giving 2. In "broken" the first destination fails at
  // listing, yet the second still loses its 3 files.
  const std::vector<Case> cases = {
      {.id = "off", .options = {}, .summary = "Deleted set"},
      {.id = "all", .options = {true, true, true}, .summary = "Deleted set + 3 backup files + 2 logs + 1 report",
       .dataWiped = true, .logsDeleted = true, .reportsDeleted = true},
      {.id = "broken",
       .options = {true, false, false},
       .brokenFirstDestination = true,
       .summary = "Deleted set + 3 backup files \u2014 1 step failed",
       .errors = {"list s3_compat for cleanup: S3-Compatible destination requires endpoint, bucket, access_key, "
                  "secret_key in cloud_config"},
       .dataWiped = true},
      {.id = "failing",
       .options = {true, true, true},
       .failDeletes = true,
       .failReports = true,
       .summary = "Deleted set + 1 backup file + 2 logs \u2014 3 steps failed",
       .logsDeleted = true},
      {.id = "mirror",
       .options = {true, true, true},
       .mirror = true,
       .summary = "Deleted set + 2 logs \u2014 2 steps failed",
       .errors = {"wipe backup data: skipped, the stored data belongs to device " + other,
                  "delete reports: skipped, the report history belongs to device " + other},
       .logsDeleted = true},
  };
  std::map<std::string, fs::path> dests;
  // Every set is prepared before state() runs, because its first synchronisation pushes the own
  // sets and pulls the mirror. The cases then share one state.
  for (const Case& c : cases) {
    dests[c.id] = scratch_ / ("dest-" + c.id);
    BackupSetFields fields;
    if (c.brokenFirstDestination) {
      fields.destinations = {DestinationConfig(BackupDestination::s3Compatible),
                             DestinationConfig(BackupDestination::localPc, dests[c.id].string())};
    }
    const BackupSet set = manualSet(c.id, "Set " + c.id, fields);
    if (c.mirror) {
      storeOthersSet(set);
      // The owner stored its data under its account's prefix, the same one.
    } else {
      db_.saveBackupSet(set);
    }
    storeData(dests[c.id], c.id);
    storeLogs(c.id);
    storeReports(c.id);
  }
  state();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(listed(c.id));
    ASSERT_EQ(db_.getBackupSet(c.id)->isRemoteMirror(), c.mirror);
    ASSERT_EQ(backendRow(c.id), "live");
    const std::string prefix = prefixOf(c.id);
    // The failure sets are shared by all cases and read when a backend is built, so they must be
    // emptied or one case's failures would carry over to the next.
    throwOnDelete_.clear();
    refuseDeletes_.clear();
    if (c.failDeletes) {
      // Two different ways to fail: the first key makes the delete throw, the second makes the
      // destination refuse it. Each must give its own message and leave its object in place
      // without stopping the other deletes.
      throwOnDelete_ = {prefix + "manifests/1.json"};
      refuseDeletes_ = {prefix + "packs/1.idx"};
    }
    if (c.failReports) replyOnce("DELETE", "/reports", R"({"error":"reports unavailable"})", 500);

    const CleanupOutcome out = cleanUp(c.id, c.options);

    ASSERT_TRUE(out.called);
    EXPECT_FALSE(out.error) << errorTextOf(out.error);
    EXPECT_EQ(out.report.summary(), c.summary);
    if (c.failDeletes) {
      // The two object errors may come in either order, but the error of the reports step has to
      // be the last one, which the check on back() holds fast.
      EXPECT_THAT(out.report.errors,
                  UnorderedElementsAre("delete " + prefix + "manifests/1.json: simulated delete failure",
                                       "delete " + prefix + "packs/1.idx: the destination refused the deletion",
                                       HasSubstr("delete reports: ")));
      EXPECT_THAT(out.report.errors.back(), HasSubstr("reports unavailable"));
      EXPECT_THAT(filesUnder(dests[c.id] / prefix), ElementsAre("manifests/1.json", "packs/1.idx"));
    } else {
      EXPECT_EQ(out.report.errors, c.errors);
      EXPECT_EQ(filesUnder(dests[c.id] / prefix).empty(), c.dataWiped);
    }
    // Whatever the steps gave, the local row is gone.
    EXPECT_FALSE(db_.getBackupSet(c.id));
    EXPECT_FALSE(listed(c.id));
    // An own set is gone at the backend too; a mirror's row is its owner's.
    EXPECT_EQ(backendRow(c.id), c.mirror ? "live" : "deleted");
    // Sets whose ids begin with the same characters keep everything.
    for (const std::string& neighbour : {c.id + "-extra", c.id + "0"})
      EXPECT_EQ(filesUnder(dests[c.id] / prefixOf(neighbour)).size(), 1u) << neighbour;
    // These three stay in every case: the log in the sub-folder and the logs of the two
    // neighbours. The set's own two logs are added when the case leaves them alone.
    std::vector<std::string> logsLeft = {"older/" + c.id + "-1600000000000.log", c.id + "-extra-1700000000000.log",
                                         c.id + "0-1700000000000.log"};
    if (!c.logsDeleted) {
      logsLeft.push_back(c.id + "-1700000000000.log");
      logsLeft.push_back(c.id + "-1700000001000.log");
    }
    std::sort(logsLeft.begin(), logsLeft.end());
    EXPECT_EQ(logsOf(c.id), logsLeft);
    EXPECT_TRUE(fs::is_directory(logsDir() / (c.id + "-1700000002000.log")));
    EXPECT_EQ(reportsAtBackend(c.id), c.reportsDeleted ? 0 : 1);
    EXPECT_EQ(reportsAtBackend(c.id + "-extra"), 1);
    // No value, rather than zero, when reports were not asked for, were skipped for a mirror or
    // could not be deleted.
    EXPECT_EQ(out.report.reportsDeleted, c.reportsDeleted ? std::optional<std::int64_t>(1) : std::nullopt);
  }
}

TEST_F(AppStateSetsTest, CleanupIsRefusedWhileARunLeaseIsLiveAndHoldsTheLeaseWhileItRuns) {
  const BackupSet set = manualSet("leased", "Leased");
  db_.saveBackupSet(set);
  storeData(scratch_ / "dest-leased", "leased");
  storeLogs("leased");
  AppState& s = state();

  {
    // The background runner (another live process) is running the set.
    auto lease = RunLease::acquire(db_, set, rowHolderOfProcess("service", ::getppid()), clock_.now());
    // The lease above names the parent process, which is alive while the test runs, so it counts
    // as held by another live process until the block ends. The refusal is thrown by the call
    // itself, not handed to a callback.
    EXPECT_THROW(
        try { s.removeBackupSetWithCleanup("leased", {true, true, true}); } catch (const StateError& e) {
          EXPECT_STREQ(e.what(), "Backup set \"Leased\" is running; delete it once the run has ended");
          throw;
        },
        StateError);
    // Running the loop after the refusal shows that no deletion was left queued.
    loop_.runUntilIdle();
    EXPECT_TRUE(db_.getBackupSet("leased"));
    EXPECT_EQ(backendRow("leased"), "live");
    EXPECT_EQ(filesUnder(scratch_ / "dest-leased" / prefixOf("leased")).size(), 3u);
    EXPECT_EQ(logsOf("leased").size(), 5u);
  }

  // Once the run ended the clean-up runs, holding the set's lease meanwhile
  // so no process starts a run of it, and gives it back at the end.
  std::optional<std::string> holderDuringWipe;
  // The destination's backend is built in the middle of the clean-up, so this records who holds
  // the lease at that moment.
  onBuild_ = [&] { holderDuringWipe = RunLease::liveHolder(db_, "leased"); };
  const CleanupOutcome out = cleanUp("leased", {true, true, false});
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.report.summary(), "Deleted set + 3 backup files + 2 logs");
  EXPECT_EQ(holderDuringWipe, "gui-cleanup-" + std::to_string(::getpid()));
  EXPECT_FALSE(RunLease::liveHolder(db_, "leased"));
}

TEST_F(AppStateSetsTest, CleanupIsRefusedWhileThisWindowRunsTheSet) {
  db_.saveBackupSet(manualSet("busy", "Busy"));
  storeData(scratch_ / "dest-busy", "busy");
  std::string refusal;
  // The deletion is asked for from inside the run, when the set is certain to be running. The
  // exception is caught here so that the run itself ends normally; if none is thrown, refusal
  // stays empty and the check below fails.
  runners_.add(RunnerKind{.backupType = "file", .runOne = [&](const RunnerRequest&, std::shared_ptr<BackupBackend>) {
                            // The user asks for the deletion while the backup runs.
                            try {
                              state_->removeBackupSetWithCleanup("busy", {true, true, true});
                            } catch (const StateError& e) {
                              refusal = e.what();
                            }
                            RunnerResult r;
                            r.success = true;
                            return r;
                          }});
  AppState& s = state();
  s.runBackup(*db_.getBackupSet("busy"));
  loop_.runUntilIdle();
  EXPECT_EQ(refusal, "Backup set \"Busy\" is running; delete it once the run has ended");
  EXPECT_TRUE(db_.getBackupSet("busy"));
  EXPECT_EQ(filesUnder(scratch_ / "dest-busy" / prefixOf("busy")).size(), 3u);
  EXPECT_EQ(backendRow("busy"), "live");
}

TEST_F(AppStateSetsTest, CleanupDeletesNothingWhenTheBackendKeepsTheSet) {
  db_.saveBackupSet(manualSet("kept", "Kept"));
  storeData(scratch_ / "dest-kept", "kept");
  storeLogs("kept");
  AppState& s = state();
  replyOnce("DELETE", "/backup-sets-sync", R"({"error":"backend down"})", 503);

  const CleanupOutcome out = cleanUp("kept", {true, true, true});

  ASSERT_TRUE(out.called);
  // A refusal by the account is handed over as the error, unlike failed clean-up steps, which only
  // appear in the report. The account is asked first, so at this point the data and the logs are
  // still untouched.
  EXPECT_THAT(errorTextOf(out.error), HasSubstr("backend down"));
  EXPECT_TRUE(out.report.accountRefused) << "the page says the account kept it";
  EXPECT_TRUE(db_.getBackupSet("kept"));
  EXPECT_TRUE(listed("kept"));
  EXPECT_EQ(backendRow("kept"), "live");
  EXPECT_EQ(filesUnder(scratch_ / "dest-kept" / prefixOf("kept")).size(), 3u);
  EXPECT_EQ(logsOf("kept").size(), 5u);
  // The lease must be given back after a failed clean-up as well, or the second try would be
  // refused as if the set were running.
  EXPECT_FALSE(RunLease::liveHolder(db_, "kept"));
  // A second try, with the backend back, deletes it.
  EXPECT_FALSE(cleanUp("kept", {true, false, false}).error);
  EXPECT_FALSE(db_.getBackupSet("kept"));
  EXPECT_THROW(s.removeBackupSetWithCleanup("kept", {}), StateError);  // "backup set kept not found"
}

TEST_F(AppStateSetsTest, AWipeNeverWidensToOtherSetsWhenTheSetIdIsNotOneKeySegment) {
  db_.saveSetting("access_token", "");
  const fs::path dest = scratch_ / "dest-shared";
  // A set id pulled from elsewhere that would name the whole sets folder.
  db_.saveBackupSet(manualSet("..", "Dots", {.destinations = {DestinationConfig(BackupDestination::localPc, dest.string())}}));
  // With the id "..", the set's prefix would end in "sets/../", which a file system resolves to
  // the user's folder above all sets. This file of another set would be lost with it.
  writeFile(dest / (prefixOf("other") + "manifests/1.json"));
  state();
  const CleanupOutcome out = cleanUp("..", {true, false, false});
  EXPECT_FALSE(out.error);
  // The refused wipe counts as one failed step, not as an error of the whole clean-up.
  ASSERT_EQ(out.report.errors.size(), 1u);
  EXPECT_THAT(out.report.errors[0], HasSubstr("is not one set's folder; nothing deleted"));
  EXPECT_EQ(filesUnder(dest).size(), 1u);
}

// ---- End of pauses

TEST_F(AppStateSetsTest, ExpiredPausesEndWithoutASynchronisationMark) {
  // Signed out, because a synchronisation would clear remoteDirty and hide a mark set by the
  // resume.
  db_.saveSetting("access_token", "");
  const SystemTime now = clock_.now();
  // The two pauses lie on either side of the limit: one that ends exactly now is over, one that
  // ends a millisecond later is not.
  db_.saveBackupSet(manualSet("ended", "Ended", {.enabled = false, .pausedUntil = IsoTime::inUtc(now),
                                                 .remoteDirty = false}));
  db_.saveBackupSet(manualSet("later", "Later", {.enabled = false,
                                                 .pausedUntil = IsoTime::inUtc(now + std::chrono::milliseconds(1)),
                                                 .remoteDirty = false}));
  AppState& s = state();
  EXPECT_EQ(s.autoResumeExpiredPauses(), 1);
  EXPECT_EQ(notifies_, 1);
  for (const BackupSet& set : s.backupSets()) {
    SCOPED_TRACE(set.id());
    EXPECT_EQ(set.enabled(), set.id() == "ended");
    EXPECT_EQ(set.pausedUntil().has_value(), set.id() == "later");
    EXPECT_FALSE(set.remoteDirty());
  }
  // A call that finds nothing to resume returns zero and does not notify the listeners.
  EXPECT_EQ(s.autoResumeExpiredPauses(), 0);
  EXPECT_EQ(notifies_, 1);
  // One millisecond brings the clock exactly to the end of the second pause, which is then over
  // too.
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(s.autoResumeExpiredPauses(), 1);
}

}  // namespace
}  // namespace corvane::testing
