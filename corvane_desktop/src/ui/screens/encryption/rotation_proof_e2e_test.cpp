// A key is forgotten only when nothing stored needs it, and the key in use
// is always the one the verifier names: the window's rotation service, the
// Backup Encryption page and the real executable on local folders, with
// "Stay unlocked between sessions" on:
//  - a pack whose index is away for a while (a sync that lags, a folder
//    being put back) halts a rotation, and an Abort & Revert, with both keys
//    kept; with the index back Resume (or the abort) finishes;
//  - an Abort & Revert killed (SIGKILL) just before or after each write of
//    the key files (verifier, machine keystore), then the window again with
//    Resume or Abort on the page and a backup;
//  - a backup of the real executable still storing, under the key it took
//    before the rotation began, when the rotation lists the manifests.
// After each case, and again after Lock and Unlock with the pass phrase,
// every restore point restores byte-identical, from the restore runner and
// from `restore run`.
#include "platform/atomic_file.h"
#include "services/housekeeping/lock_records.h"
#include "services/housekeeping/store_lock.h"
#include "testkit/process_bed_test_fixture.h"
#include "ui/screens/encryption/rotation_e2e_test_fixture.h"

namespace corvane::ui::testing {
namespace {

class RotationProofE2eTest : public RotationE2eTest {
 protected:
  // The index of the set's oldest pack: the first point needs all of it.
  fs::path oldestIndexOf(const BackupSet& set) {
    std::vector<fs::path> indexes;
    for (const auto& e : fs::directory_iterator(setFolder(set) / "packs")) {
      if (e.path().extension() == ".idx") indexes.push_back(e.path());
    }
    std::sort(indexes.begin(), indexes.end());
    return indexes.empty() ? fs::path() : indexes.front();
  }

  // Whether a backup's lock shows up in the set's lock folder (the run has
  // taken its key and waits) within two minutes.
  bool backupLockAppears(const BackupSet& set) {
    const fs::path locks = setFolder(set) / "locks";
    return clitest::waitFor(
        [&] {
          if (!fs::exists(locks)) return false;
          for (const auto& e : fs::directory_iterator(locks)) {
            if (e.path().filename().string().rfind("backup-", 0) == 0) return true;
          }
          return false;
        },
        std::chrono::minutes(2));
  }

  // No rotation open, and every point restores: with the key this process
  // holds now, then after Lock and Unlock with the pass phrase (the key the
  // verifier names) here and through `restore run`.
  void expectEveryPointRestoresUnderTheVerifiersKey() {
    EXPECT_FALSE(rotation_->status().active);
    EXPECT_FALSE(EncryptionKeyService::instance().previousDek());
    expectEveryPointRestores();
    EncryptionKeyService::instance().lock();
    EncryptionKeyService::instance().unlock(kGoodPassphrase);
    expectEveryPointRestores();
    expectEveryPointRestoresWhenChosen();
    expectNothingInClear();
  }
};

// A rotation, or an Abort & Revert, meets a pack whose index is away.
class IndexAwayE2eTest : public RotationProofE2eTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IndexAwayE2eTest, NoKeyIsForgottenWhileAPacksIndexIsAwayAndEveryPointRestoresOnceItIsBack) {
  const bool abort = GetParam();
  setUpSets(2, 2);
  const fs::path index = oldestIndexOf(sets_[0]);
  ASSERT_FALSE(index.empty());
  const fs::path away = scratch_ / "index-away";
  const std::string packKey =
      fs::relative(fs::path(index).replace_extension(".pack"), storeOf(sets_[0])).generic_string();
  std::string halt;
  if (abort) {
    rotateUntil(*rotation_, 3);  // Alpha's points and packs under the new key
    fs::rename(index, away);
    const QString refusal = abortOnThePage(openPage());
    EXPECT_TRUE(refusal.startsWith(QStringLiteral("Abort failed: "))) << refusal.toStdString();
    halt = refusal.toStdString();
  } else {
    EncryptionKeyService::instance().beginDekRotation(kGoodPassphrase);
    fs::rename(index, away);
    const DekRotationPlan plan = rotation_->plan();
    rotation_->rotate(plan.rotationId, [&](const DekRotationProgress& item) {
      if (item.error) halt = *item.error;
      return true;
    });
    ASSERT_FALSE(halt.empty()) << "the rotation finished while a pack's index was away";
  }
  EXPECT_NE(halt.find("The pack " + packKey), std::string::npos) << halt;
  EXPECT_NE(halt.find("has no index"), std::string::npos) << halt;
  EXPECT_NE(halt.find("no key was forgotten."), std::string::npos) << halt;
  EXPECT_TRUE(EncryptionKeyService::instance().previousDek());
  EXPECT_TRUE(rotation_->status().active);
  EXPECT_TRUE(fs::exists(fs::path(index).replace_extension(".pack")));

  fs::rename(away, index);
  BackupEncryptionScreen* page = openPage();
  if (abort) {
    EXPECT_EQ(abortOnThePage(page), QStringLiteral("Rotation aborted. Active key reverted."));
  } else {
    const std::optional<std::string> error = resumeOnThePage(page);
    EXPECT_FALSE(error) << *error;
  }
  expectEveryPointRestoresUnderTheVerifiersKey();
}

INSTANTIATE_TEST_SUITE_P(Walks, IndexAwayE2eTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AbortAndRevert" : "Rotation");
                         });

// Where the aborting process dies: at the `write`-th write of a key file
// (the verifier, the machine keystore, the rotation record), just before the
// new file replaces the old one, or just after; then what the window does.
struct KeyFileKill {
  const char* name;
  int write;
  bool replaced;
  bool thenAbort;  // Abort & Revert on the page, else Resume
};

void PrintTo(const KeyFileKill& kill, std::ostream* out) { *out << kill.name; }

bool isKeyFile(const fs::path& target) {
  const std::string name = target.filename().string();
  return name == "verifier.bin" || name == "service-keystore.bin" || name == "service-keystore-previous.bin" ||
         name == "dek-rotation.json";
}

class AbortKilledAtAKeyFileE2eTest : public RotationProofE2eTest, public ::testing::WithParamInterface<KeyFileKill> {};

TEST_P(AbortKilledAtAKeyFileE2eTest, TheWindowUnlocksWithTheVerifiersKeyAndNoPointOrLaterBackupIsLost) {
  const KeyFileKill kill = GetParam();
  setUpSets(2, 2);
  runInChildUntilStopped([&](ChildServices& s, const fs::path& flag) {
    s.keys.beginDekRotation(kGoodPassphrase);
    const DekRotationPlan plan = s.rotation->plan();
    s.rotation->rotate(plan.rotationId, [](const DekRotationProgress& item) {
      return dynamic_cast<const DekRotationChunkProgress*>(&item) || item.manifestsDone < 3;
    });
    int seen = 0;
    setAtomicWriteWatch([&](const fs::path& target, bool replaced) {
      if (replaced == kill.replaced && isKeyFile(target) && ++seen == kill.write) stopHereForGood(flag);
    });
    s.rotation->abort(kGoodPassphrase);
  });
  BackupEncryptionScreen* page = openPage();
  if (kill.thenAbort) {
    EXPECT_EQ(abortOnThePage(page), QStringLiteral("Rotation aborted. Active key reverted."));
  } else {
    const std::optional<std::string> error = resumeOnThePage(page);
    EXPECT_FALSE(error) << *error;
  }
  // A backup with the key the window holds now.
  storePoints(sets_[0], 1);
  expectEveryPointRestoresUnderTheVerifiersKey();
}

INSTANTIATE_TEST_SUITE_P(
    Writes, AbortKilledAtAKeyFileE2eTest,
    ::testing::Values(KeyFileKill{"BeforeTheVerifierThenResume", 1, false, false},
                      KeyFileKill{"AfterTheVerifierThenResume", 1, true, false},
                      KeyFileKill{"AfterTheVerifierThenAbort", 1, true, true},
                      KeyFileKill{"BeforeTheSecondWriteThenAbort", 2, false, true},
                      KeyFileKill{"AfterTheSecondWriteThenResume", 2, true, false}),
    [](const ::testing::TestParamInfo<KeyFileKill>& info) { return std::string(info.param.name); });

// A backup of the real executable (`backup start`, or the background
// runner's run of a queued backup) takes its key, then waits for a chunk
// cleanup's lock (held here) before it stores anything; the rotation begins
// and lists the set's manifests meanwhile, and the backup stores its point
// under the key it took while the rotation waits for its lock. That point
// is moved too before the previous key goes.
class BackupStoringE2eTest : public RotationProofE2eTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BackupStoringE2eTest, APointABackupWasStoringWhenTheRotationListedTheManifestsIsMovedToo) {
  const bool runner = GetParam();
  setUpSets(1, 2);
  const BackupSet& set = sets_[0];
  const std::string userId = db_.loadSettings().storagePrefixId();
  std::shared_ptr<BackupBackend> store = backendForDestination(set.destinations()[0]);
  std::unique_ptr<StoreLock> cleanup = StoreLock::acquire(*store, userId, set.id(), StoreLockKind::gc, "cleanup");
  writeSource(++version_);
  FileMap files;
  for (const auto& [path, content] : filesBelow(scratch_ / "source")) files[fs::path(path).filename().string()] = content;
  expected_[set.id() + "/LEDGER-" + std::to_string(version_)] = files;

  clitest::Spawned backup;
  if (runner) {
    db_.db().execute("INSERT INTO service_commands (command, payload) VALUES (?, ?)",
                     {"run_backup", R"({"set_id":")" + set.id() + R"("})"});
    backup = clitest::spawnCli({"--service"}, scratch_ / "procs", "runner", {{"CORVANE_SERVICE_PASS_MS", "200"}});
  } else {
    backup = clitest::spawnCli({"backup", "start", set.name()}, scratch_ / "procs", "backup");
  }
  ASSERT_TRUE(backupLockAppears(set)) << backup.output();

  EncryptionKeyService::instance().beginDekRotation(kGoodPassphrase);
  DekRotationService::Options options;
  options.notifier = [](const std::string&, const std::string&) {};
  options.storeLocks.pollInterval = std::chrono::milliseconds(200);
  DekRotationService rotation(db_, EncryptionKeyService::instance(), audit_, options);
  rotation.setManifestEnumerator(accountManifestEnumerator(db_, audit_));
  const DekRotationPlan plan = rotation.plan();
  EXPECT_EQ(plan.manifestCount, 2);
  cleanup->release();
  std::optional<std::string> halted;
  rotation.rotate(plan.rotationId, [&](const DekRotationProgress& item) {
    if (item.error) halted = item.error;
    return true;
  });
  EXPECT_FALSE(halted) << *halted;
  if (runner) {
    ASSERT_TRUE(clitest::waitFor(
        [&] {
          const std::vector<BackupJob> jobs = db_.getBackupJobs(50);
          return jobs.size() >= 3 && jobs.front().status() != "running";
        },
        std::chrono::minutes(3)));
    EXPECT_EQ(db_.getBackupJobs(1).front().status(), "completed") << backup.output();
    clitest::stopService(backup);
  }
  EXPECT_EQ(clitest::waitExit(backup, std::chrono::minutes(3)), 0) << backup.output();
  expectEveryPointRestoresUnderTheVerifiersKey();
}

INSTANTIATE_TEST_SUITE_P(Processes, BackupStoringE2eTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "BackgroundRunner" : "BackupStart");
                         });

// A set's first backup takes its key, then waits (for a chunk cleanup's
// lock, held here) before it stores anything; a rotation begins and
// finishes meanwhile, walking nothing of the set, which has no point yet.
// The run stores nothing under the key the rotation forgot and says so; run
// again, it stores its point under the key in use.
TEST_F(RotationProofE2eTest, AFirstBackupWhoseKeyARotationForgotWhileItWaitedStoresNothingUnderIt) {
  setUpSets(1, 1);
  sets_.push_back(manualSet("set-gamma", "Gamma"));
  const BackupSet& gamma = sets_.back();
  db_.saveBackupSet(gamma);
  std::shared_ptr<BackupBackend> store = backendForDestination(gamma.destinations()[0]);
  std::unique_ptr<StoreLock> cleanup =
      StoreLock::acquire(*store, db_.loadSettings().storagePrefixId(), gamma.id(), StoreLockKind::gc, "cleanup");
  const clitest::Spawned backup = clitest::spawnCli({"backup", "start", gamma.name()}, scratch_ / "procs", "gamma");
  ASSERT_TRUE(backupLockAppears(gamma)) << backup.output();

  rotateUntil(*rotation_, 1000);
  ASSERT_FALSE(rotation_->status().active);
  cleanup->release();
  EXPECT_NE(clitest::waitExit(backup, std::chrono::minutes(3)), 0) << backup.output();
  EXPECT_NE(backup.output().find("The data key this backup took when it started is no longer the key in use"),
            std::string::npos)
      << backup.output();
  EXPECT_FALSE(fs::exists(setFolder(gamma) / "manifests") && !fs::is_empty(setFolder(gamma) / "manifests"));

  FileMap files;
  for (const auto& [path, content] : filesBelow(scratch_ / "source")) files[fs::path(path).filename().string()] = content;
  expected_[gamma.id() + "/LEDGER-" + std::to_string(version_)] = files;
  const clitest::CliRun again = clitest::runProgram(clitest::executable(), {"backup", "start", gamma.name()}, scratch_);
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  expectEveryPointRestoresUnderTheVerifiersKey();
}

}  // namespace
}  // namespace corvane::ui::testing
