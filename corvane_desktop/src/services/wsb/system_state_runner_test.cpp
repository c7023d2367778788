/*
 * Drives the System State backup and restore end to end against a simulated wbadmin, vssadmin and
 * host drives, with real files in a scratch folder. The restore tests take a backup first, then
 * change the hives, the manifest, the stored packs or the simulator, and run a restore on what
 * results. They judge it by the returned result or exception, the run log, the count of wbadmin
 * calls, the folders left on C: and the simulator's pending reboot. Recovered hives appear only
 * once the pending recovery is applied, so success and the hives' return are checked apart.
 */
#include "services/wsb/system_state_backup_runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/errors.h"
#include "platform/installation_id.h"
#include "services/wsb/system_state_restore_runner.h"
#include "services/wsb/wsb_test_fixture.h"

namespace corvane {
namespace {

using wsb_testing::patternBytes;
using wsb_testing::readBytes;
using wsb_testing::writeBytes;
using wsb_testing::writeFile;
using wsb_testing::WsbRunnerTest;
namespace fs = std::filesystem;

// Adds to the shared runner fixture what these tests compare and repeat: the bytes of four
// registry hives on C:, a way to alter them, and one backup whose manifest key the restores start
// from.
class SystemStateRunnerTest : public WsbRunnerTest {
 protected:
  // Reads the files afresh on each call, so two results taken at different moments compare the
  // whole set in one expectation.
  std::map<std::string, Bytes> hives() {
    std::map<std::string, Bytes> out;
    for (const char* h : {"SYSTEM", "SOFTWARE", "SAM", "SECURITY"}) out[h] = readBytes(drive("C") / "Windows/System32/config" / h);
    return out;
  }
  // Rewriting two of the four hives is enough to make a later hives() differ from the earlier one.
  void changeHives() {
    for (const char* h : {"SYSTEM", "SAM"}) writeBytes(drive("C") / "Windows/System32/config" / h, patternBytes(5000, 99));
  }
  // A failed backup is recorded with its log but does not stop the caller, since gtest's fatal
  // assertions cannot be used in a function that returns a value.
  std::string backupOnce() {
    const RunnerResult r = runSystemState(systemStateSet(Json{{"active_directory", false}, {"dns", true}}));
    EXPECT_TRUE(r.success) << r.errorMessage.value_or("") << logText(r.logPath);
    return r.manifestKey;
  }
};

TEST_F(SystemStateRunnerTest, BackupRestoreAndRebootBringTheHivesBack) {
  const std::map<std::string, Bytes> original = hives();
  const std::string key = backupOnce();
  // Staged on a volume that is neither critical nor a source, and removed.
  for (const ProcessRequest& c : processes_.calls()) {
    // Only the backup has run so far, so a recovery call among these would fail the comparison
    // too.
    if (c.program == windows_tools::kWbadmin) {
      EXPECT_EQ(c.args, (std::vector<std::string>{"start", "systemstatebackup", "-backupTarget:D:", "-quiet"}));
    }
  }
  EXPECT_FALSE(stagingLeftOn("D"));
  const Json m = readManifest(key);
  EXPECT_EQ(m["type"], "sysstate");
  EXPECT_EQ(m["roles_captured"], (Json{{"active_directory", false}, {"dns", true}}));
  // The restore below must hand this same identifier to wbadmin as -version.
  EXPECT_EQ(m["system_state_meta"]["version_id"], "01/15/2024-08:30");
  EXPECT_FALSE(m.contains("wbadmin_version_id"));
  changeHives();
  // Without a real difference here, the final comparison with the original would prove nothing.
  ASSERT_NE(hives(), original);

  std::vector<SystemStateRestoreProgress> progress;
  SystemStateRestoreRunner restore(restorePoint(systemStateSet(), key), restoreOptions());
  const SystemStateRestoreResult r = restore.restore(std::nullopt, [&](const SystemStateRestoreProgress& p) { progress.push_back(p); });
  ASSERT_TRUE(r.success) << r.error.value_or("") << logText(r.logPath);
  EXPECT_TRUE(r.rebootRequired);
  EXPECT_GT(r.filesRestored, 5);
  // The rebuilding of files reports first, so the last report must belong to the wbadmin step.
  EXPECT_EQ(progress.back().phase, "wbadmin");
  EXPECT_FALSE(stagingLeftOn("C"));
  EXPECT_TRUE(wsbsim::rebootPending(wb_));
  // A successful run only leaves a recovery pending; the hives change when the simulator applies
  // it on the next line, which plays the part of the reboot.
  EXPECT_NE(hives(), original);  // not before the reboot
  wsbsim::applyPendingRecovery(wb_);
  EXPECT_EQ(hives(), original);
  std::vector<std::string> args;
  // Each match overwrites args, so what remains is the last wbadmin call, the recovery and not the
  // earlier backup. Its target is C:, where the rebuilt tree was moved, though the backup was
  // written to D:.
  for (const ProcessRequest& c : processes_.calls()) {
    if (c.program == windows_tools::kWbadmin) args = c.args;
  }
  EXPECT_EQ(args, (std::vector<std::string>{"start", "systemstaterecovery", "-version:01/15/2024-08:30",
                                            "-backupTarget:C:", "-machine:SRV01", "-quiet"}));
}

TEST_F(SystemStateRunnerTest, VssWritersAreLoggedAndNeverFailTheRun) {
  // Two name lines in a row leave the first writer without a state, so it is logged as Unknown.
  // Unknown is not "stable", which is why ASR Writer is also listed among the unstable ones beside
  // Registry Writer.
  vss_.twoNamesInARow = true;
  vss_.unstableWriter = true;
  RunnerResult r = runSystemState(systemStateSet());
  ASSERT_TRUE(r.success);
  std::string log = logText(r.logPath);
  EXPECT_NE(log.find("[PHASE] vss_writers count=5"), std::string::npos) << log;
  EXPECT_NE(log.find("ASR Writer=Unknown"), std::string::npos);
  EXPECT_NE(log.find("unstable_writers=\"ASR Writer,Registry Writer\""), std::string::npos) << log;
  // This set was built without roles, and the manifest then holds an empty object.
  EXPECT_EQ(readManifest(r.manifestKey)["roles_captured"], Json::object());
  // Clears both flags, so the second run differs only in vssadmin's exit code.
  vss_ = {};
  vss_.exitCode = 1;
  // Version identifiers carry minutes but no seconds, so the clock moves a full minute before the
  // second backup.
  wb_.now += std::chrono::minutes(1);
  r = runSystemState(systemStateSet());
  EXPECT_TRUE(r.success);
  EXPECT_NE(logText(r.logPath).find("vss_writers_unavailable exit=1"), std::string::npos);
}

TEST_F(SystemStateRunnerTest, AFailedRecoveryKeepsPrivateStagingAndSetsNoReboot) {
  const std::string key = backupOnce();
  changeHives();
  // Taken after the change: neither failed restore may touch the hives, so this is the state
  // expected at the end.
  const std::map<std::string, Bytes> changed = hives();

  // wbadmin fails: the rebuilt tree goes back into the kept staging folder.
  wb_.knobs.exitCode = 5;
  SystemStateRestoreRunner first(restorePoint(systemStateSet(), key), restoreOptions());
  SystemStateRestoreResult r = first.restore();
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.rebootRequired);
  // The error must carry both the exit code and what wbadmin printed.
  EXPECT_NE(r.error.value_or("").find("wbadmin systemstaterecovery exit=5: wbadmin 1.0"), std::string::npos);
  EXPECT_NE(r.error.value_or("").find("stopped before completing"), std::string::npos);
  // Puts the simulator back in order, so the second restore can fail only because of the altered
  // packs.
  wb_.knobs = {};
  ASSERT_FALSE(r.stagingPath.empty());
  // Copied now because r is overwritten by the second restore, whose log must name this folder.
  const std::string firstStaging = r.stagingPath;
  // The result holds a Windows path; the map gives the scratch folder that stands behind it, which
  // the file checks need.
  const fs::path kept = hostFs_.map(r.stagingPath);
  EXPECT_TRUE(fs::is_directory(kept / "WindowsImageBackup/SRV01"));
  EXPECT_FALSE(fs::exists(drive("C") / "WindowsImageBackup"));
  // The mask keeps the group and others bits alone, and none of them may be set.
  EXPECT_EQ(fs::status(kept).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  EXPECT_FALSE(wsbsim::rebootPending(wb_));

  // An altered chunk: the restore stops before wbadmin, staging kept.
  const int callsBefore = wbadminCalls_;
  for (const std::string& k : keysOf("ss-1", "packs")) {
    if (!k.ends_with(".pack")) continue;
    const fs::path pack = dest_ / k;
    Bytes bytes = readBytes(pack);
    // Flipping all bits of the middle byte always changes it, while the pack keeps its length, so
    // the content check has to catch it.
    bytes[bytes.size() / 2] ^= 0xff;
    writeBytes(pack, bytes);
  }
  SystemStateRestoreRunner second(restorePoint(systemStateSet(), key), restoreOptions());
  r = second.restore();
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.error.value_or("").find("hash mismatch"), std::string::npos) << r.error.value_or("");
  // The count is compared with the one taken before this restore, as the backup and the first
  // restore already called wbadmin.
  EXPECT_EQ(wbadminCalls_, callsBefore);
  EXPECT_TRUE(fs::is_directory(hostFs_.map(r.stagingPath)));
  EXPECT_FALSE(wsbsim::rebootPending(wb_));
  EXPECT_EQ(hives(), changed);
  // The folder the first restore kept for diagnosis is removed by the next.
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_NE(logText(r.logPath).find("staging_leftover removed=" + firstStaging), std::string::npos);
}

// A restore killed after it moved its rebuilt tree to C:\ (the process
// ended while wbadmin ran): the tree it left there is the very folder it
// marked, so the next restore removes it with the dead restore's folder and
// restores the System State. A tree of the same name it did not put there
// stays, and refuses the restore as before.
TEST_F(SystemStateRunnerTest, ARestoreKilledAfterMovingItsTreeToTheRootDoesNotBlockTheNext) {
  (void)installationId();  // this machine's agent has its installation id
  const std::map<std::string, Bytes> original = hives();
  const std::string key = backupOnce();
  changeHives();
  // The child sends one byte through this pipe when its restore reaches wbadmin, which tells the
  // parent when to kill it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child works on its own copy of the fixture but on the same scratch files, so its hook
  // stays out of the parent while its leftovers on disk remain.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // Other wbadmin calls pass through; the recovery call is held here, after the tree was moved
    // to the root.
    beforeWbadmin_ = [fd = fds[1]](const ProcessRequest& request) {
      if (request.args.size() < 2 || request.args[1] != "systemstaterecovery") return;
      const char c = 'w';
      if (::write(fd, &c, 1) != 1) ::_exit(4);
      // Waits until killed, so neither the restore's clean-up nor a destructor runs, as in a
      // process that dies.
      for (;;) ::pause();
    };
    // Getting past this block means the restore ended without being held. The child then exits
    // with no byte sent, and _exit keeps it from running the test program's own ending.
    try {
      SystemStateRestoreRunner(restorePoint(systemStateSet(), key), restoreOptions()).restore();
    } catch (...) {
    }
    ::_exit(3);
  }
  ::close(fds[1]);
  // Waits at most 60 seconds. A child that exits early also wakes the poll, but the read then
  // returns 0 instead of 1, because the parent has closed its own write end.
  pollfd ready{fds[0], POLLIN, 0};
  char c = 0;
  const bool atWbadmin = ::poll(&ready, 1, 60000) == 1 && ::read(fds[0], &c, 1) == 1;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);
  // Checked only after the child is killed and reaped, so a failed assertion leaves no paused
  // process behind.
  ASSERT_TRUE(atWbadmin) << "the restore never reached wbadmin";
  ASSERT_TRUE(fs::is_directory(drive("C") / "WindowsImageBackup")) << "the tree was not moved to the root";

  SystemStateRestoreRunner next(restorePoint(systemStateSet(), key), restoreOptions());
  const SystemStateRestoreResult r = next.restore();
  ASSERT_TRUE(r.success) << r.error.value_or("") << logText(r.logPath);
  const std::string log = logText(r.logPath);
  // Two leftovers must go: the tree at the root, and the dead restore's staging folder under its
  // own parent.
  EXPECT_NE(log.find("staging_leftover removed=C:\\WindowsImageBackup"), std::string::npos) << log;
  EXPECT_NE(log.find("staging_leftover removed=C:\\Corvane\\sysstate-restore\\"), std::string::npos) << log;
  EXPECT_FALSE(stagingLeftOn("C"));
  EXPECT_FALSE(fs::exists(drive("C") / "WindowsImageBackup"));
  wsbsim::applyPendingRecovery(wb_);
  EXPECT_EQ(hives(), original);

  // A tree at the root that no restore moved there is the user's: refused.
  writeFile(drive("C") / "WindowsImageBackup" / "SRV01" / "MediaId", "the user's");
  SystemStateRestoreRunner refused(restorePoint(systemStateSet(), key), restoreOptions());
  // This refusal is thrown, unlike a failure after staging has begun, which comes back in the
  // result.
  EXPECT_THROW(refused.restore(), StateError);
  EXPECT_TRUE(fs::exists(drive("C") / "WindowsImageBackup" / "SRV01" / "MediaId"));
}

// Each case spoils one manifest value and expects a StateError whose message contains the given
// text. The three malformed identifiers are near misses of "01/15/2024-08:30": a digit short,
// seconds added, other separators.
TEST_F(SystemStateRunnerTest, RefusalsComeBeforeAnyDownloadOrStaging) {
  const std::string key = backupOnce();
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another computer", [](Json& m) { m["system_state_meta"]["computer_name"] = "OTHER"; },
       "This System State backup was made on \"OTHER\""},
      {"missing version", [](Json& m) { m["system_state_meta"].erase("version_id"); },
       "Manifest is missing system_state_meta.version_id"},
      {"one-digit month", [](Json& m) { m["system_state_meta"]["version_id"] = "1/15/2024-08:30"; },
       "does not match the expected wbadmin format"},
      {"seconds", [](Json& m) { m["system_state_meta"]["version_id"] = "01/15/2024-08:30:12"; },
       "does not match the expected wbadmin format"},
      {"separators", [](Json& m) { m["system_state_meta"]["version_id"] = "01-15-2024 08:30"; },
       "does not match the expected wbadmin format"},
      {"prefix", [](Json& m) { m["storage_prefix"] = "users/../../x"; }, "look like path injection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh point for each case keeps one edit from leaking into the next.
    ManifestInfo point = restorePoint(systemStateSet(), key);
    c.edit(point.manifest);
    // The prefix is held both in the manifest and in a field of its own, so the edited value must
    // be copied over for the "prefix" case to take effect.
    point.storagePrefix = point.manifest.value("storage_prefix", std::string());
    SystemStateRestoreRunner runner(point, restoreOptions());
    try {
      runner.restore();
      ADD_FAILURE() << "not refused";
    } catch (const StateError& e) {
      EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
    }
    // The backup staged on D:, so a Corvane folder on C: could come only from the restore having
    // gone too far.
    EXPECT_FALSE(fs::exists(drive("C") / "Corvane"));
  }
}

TEST_F(SystemStateRunnerTest, UnsafeEntriesAndEmptyFiles) {
  const std::string key = backupOnce();
  ManifestInfo point = restorePoint(systemStateSet(), key);
  // The stand-in's empty log file restores empty in the System State restore too.
  bool sawEmpty = false;
  // An empty file is recorded with size 0 and no chunk at all, so there is nothing to fetch for
  // it.
  for (const Json& f : point.manifest["files"]) sawEmpty |= f["size_bytes"] == 0 && f["chunk_hashes"].empty();
  EXPECT_TRUE(sawEmpty);
  // Braces and parentheses pass the one path rule; ".." does not, and ends the whole restore.
  point.manifest["files"][0]["relative_path"] = "WindowsImageBackup/../evil";
  SystemStateRestoreRunner runner(point, restoreOptions());
  // One bad entry among good ones fails the restore as a whole, and it does so through the result,
  // not an exception.
  const SystemStateRestoreResult r = runner.restore();
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.error.value_or("").find("unsafe relative_path"), std::string::npos);
  // The single call is the backup's own.
  EXPECT_EQ(wbadminCalls_, 1);
  // Nothing named "evil" was written anywhere: not beside the staged tree, on
  // no drive, not in the spool.
  for (const auto& e : fs::recursive_directory_iterator(scratch_.root()))
    EXPECT_NE(e.path().filename(), "evil") << e.path();
}

TEST_F(SystemStateRunnerTest, CancellingDuringReassemblyLeavesWbadminUnrun) {
  const std::string key = backupOnce();
  CancellationToken token;
  SystemStateRestoreRunner runner(restorePoint(systemStateSet(), key), restoreOptions());
  EXPECT_THROW(runner.restore(token, [&](const SystemStateRestoreProgress& p) {
                 // Cancels from inside the progress callback once two chunks are done, which puts
                 // the cancellation in the middle of the rebuilding.
                 if (p.chunksDone == 2) token.cancel();
               }),
               BackupCancelledException);
  EXPECT_EQ(wbadminCalls_, 1);
  // The cancellation is thrown, yet the staging folder is still kept.
  EXPECT_TRUE(fs::exists(drive("C") / "Corvane/sysstate-restore"));
  EXPECT_FALSE(wsbsim::rebootPending(wb_));
}

}  // namespace
}  // namespace corvane
