// Key rotations and their aborts stopped for good at chosen moments (the
// process killed with SIGKILL at a write of the store), then the window
// again over the same database, key files, keystore and folders:
//  - while the rotation is open, every restore point restores byte-identical
//    from the command line, through Browse and through the Restore page's
//    ZIP export (a point's manifest under one key, its packs under the
//    other, a pack's marker not yet moved), and nothing is recorded as
//    damaged;
//  - an abort cut short is finished by what comes next: Resume moves the
//    points the abort had moved back, and no key is forgotten while a point
//    is under it;
//  - a pack whose first piece is damaged is moved by its other pieces.
// After each case every point of every set restores byte-identical.
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "ui/screens/encryption/rotation_e2e_test_fixture.h"

namespace corvane::ui::testing {
namespace {

class RotationFaultsE2eTest : public RotationE2eTest {
 protected:
  // Whether a text of the page's rotation banner contains `words`.
  static bool bannerSays(BackupEncryptionScreen* page, const QString& words) {
    auto* banner = page->findChild<QWidget*>(QStringLiteral("encryption.rotationBanner"));
    if (!banner || !banner->isVisible()) return false;
    for (QLabel* label : banner->findChildren<QLabel*>()) {
      if (label->text().contains(words)) return true;
    }
    return false;
  }
};

// Where the rotation's process dies: before the `occurrence`-th write whose
// operation and key `matches`.
struct KillPoint {
  const char* name;
  std::function<bool(const std::string& op, const std::string& key)> matches;
  int occurrence;
};

void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }

class RotationKilledE2eTest : public RotationE2eTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(RotationKilledE2eTest, EveryPointRestoresFromEveryRoadBeforeResumeAndNothingIsRecordedDamaged) {
  const KillPoint kill = GetParam();
  largeFiles_ = true;
  setUpSets(2, 2);
  runInChildUntilStopped([&](ChildServices& s, const fs::path& flag) {
    int seen = 0;
    s.onWrite = [&](const std::string& op, const std::string& key) {
      if (kill.matches(op, key) && ++seen == kill.occurrence) stopHereForGood(flag);
    };
    s.keys.beginDekRotation(kGoodPassphrase);
    const DekRotationPlan plan = s.rotation->plan();
    s.rotation->rotate(plan.rotationId, {});
  });
  BackupEncryptionScreen* page = openPage();
  ASSERT_TRUE(page->shown().rotation && page->shown().rotation->active);

  expectEveryPointRestoresWhenChosen();
  expectEachNewestPointExportsAsZip();
  EXPECT_TRUE(damageRecords().empty()) << damageRecords().front();

  page = openPage();
  EXPECT_FALSE(resumeOnThePage(page));
  EXPECT_FALSE(rotation_->status().active);
  EXPECT_FALSE(EncryptionKeyService::instance().previousDek());
  expectEveryPointRestores();
  EXPECT_TRUE(damageRecords().empty()) << damageRecords().front();
  expectNothingInClear();
}

bool isPut(const std::string& op) { return op == "put"; }

INSTANTIATE_TEST_SUITE_P(
    Moments, RotationKilledE2eTest,
    ::testing::Values(
        KillPoint{"APackMovedItsMarkerNot",
                  [](const std::string& op, const std::string& key) { return isPut(op) && key.find(".key-") != std::string::npos; },
                  1},
        KillPoint{"OnePackOfTheSetMoved",
                  [](const std::string& op, const std::string& key) { return op == "putStream" && key.ends_with(".pack"); },
                  2},
        KillPoint{"EveryPackOfTheSetMovedItsManifestsNot",
                  [](const std::string& op, const std::string& key) {
                    return isPut(op) && key.find("/manifests/") != std::string::npos;
                  },
                  1}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

// A pack whose first piece is damaged (one byte flipped on the disk) is
// judged by its other pieces: a rotation moves them and records the damaged
// one, and so does Abort & Revert moving them back; no key is forgotten
// while a piece that opens is under it.
struct DamagedPieceCase {
  const char* name;
  bool abort;  // the packs moved first, the piece damaged, then Abort & Revert
};

void PrintTo(const DamagedPieceCase& c, std::ostream* out) { *out << c.name; }

class DamagedFirstPieceE2eTest : public RotationE2eTest, public ::testing::WithParamInterface<DamagedPieceCase> {
 protected:
  // Flips one byte in the middle of the first piece of the set's newest pack.
  void flipFirstPieceOfNewestPack(const BackupSet& set) {
    std::vector<fs::path> packs;
    for (const auto& e : fs::directory_iterator(setFolder(set) / "packs")) {
      if (e.path().extension() == ".pack") packs.push_back(e.path());
    }
    ASSERT_FALSE(packs.empty());
    std::sort(packs.begin(), packs.end());
    const fs::path pack = packs.back();
    const std::string idx = filesBelow(pack.parent_path())[fs::path(pack).replace_extension(".idx").filename().string()];
    std::int64_t length = -1;
    for (std::size_t at = 16; at + 48 <= idx.size(); at += 48) {
      std::uint64_t offset = 0, len = 0;
      for (int i = 7; i >= 0; --i) offset = (offset << 8) | static_cast<unsigned char>(idx[at + 32 + i]);
      for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(idx[at + 40 + i]);
      if (offset == 0) length = static_cast<std::int64_t>(len);
    }
    ASSERT_GT(length, 0);
    std::fstream file(pack, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(16 + length / 2);
    char c = 0;
    file.read(&c, 1);
    c = static_cast<char>(c ^ 0x20);
    file.seekp(16 + length / 2);
    file.write(&c, 1);
  }

  // The files of each point that restore, by point and name (a file that
  // fails is left out).
  std::map<std::string, FileMap> restorableFiles() {
    std::map<std::string, FileMap> out;
    RealRestoreRunner runner(db_.loadSettings().storagePrefixId(), sets_);
    for (const ManifestInfo& point : runner.listManifestsWithDiagnostics().manifests) {
      const fs::path target = scratch_ / ("restored-" + std::to_string(++restores_));
      const FileRestoreResult r =
          runner.restore(target.string(), point, {}, RealRestoreRunner::buildTree(point).allFiles());
      for (const std::string& error : r.errors) std::cerr << "restore of " << point.key << ": " << error << "\n";
      out[point.key] = byName(filesBelow(target));
    }
    return out;
  }
};

TEST_P(DamagedFirstPieceE2eTest, EveryFileThatRestoredBeforeStillRestoresAndTheNextBackupStoresTheDamagedOneAgain) {
  const DamagedPieceCase c = GetParam();
  largeFiles_ = true;
  setUpSets(1, 2);
  BackupEncryptionScreen* page = openPage();
  EncryptionKeyService::instance().beginDekRotation(kGoodPassphrase);
  if (c.abort) {
    // Stopped after the first point: every pack of the set moved with it.
    const DekRotationPlan plan = rotation_->plan();
    rotation_->rotate(plan.rotationId, [](const DekRotationProgress& item) {
      return dynamic_cast<const DekRotationChunkProgress*>(&item) || item.manifestsDone < 1;
    });
    ASSERT_EQ(rowsByStatus()["done"], 1);
  }
  flipFirstPieceOfNewestPack(sets_[0]);
  const std::map<std::string, FileMap> before = restorableFiles();
  ASSERT_EQ(before.size(), 2u);
  std::size_t restoredBefore = 0;
  for (const auto& [point, files] : before) restoredBefore += files.size();
  ASSERT_EQ(restoredBefore, 5u) << "one file of the newest point was expected to fail";

  if (c.abort) {
    page->refresh();
    ASSERT_TRUE(pumpUntil([&] { return !page->loading(); }));
    EXPECT_EQ(abortOnThePage(page), QStringLiteral("Rotation aborted. Active key reverted."));
  } else {
    const DekRotationPlan plan = rotation_->plan();
    std::optional<std::string> halted;
    rotation_->rotate(plan.rotationId, [&](const DekRotationProgress& item) {
      if (item.error) halted = item.error;
      return true;
    });
    EXPECT_FALSE(halted) << *halted;
  }
  EXPECT_FALSE(rotation_->status().active);
  EXPECT_FALSE(EncryptionKeyService::instance().previousDek());
  const std::map<std::string, FileMap> after = restorableFiles();
  for (const auto& [point, files] : before) {
    SCOPED_TRACE(point);
    const auto now = after.find(point);
    ASSERT_NE(now, after.end());
    for (const auto& [name, content] : files) {
      const auto restored = now->second.find(name);
      EXPECT_TRUE(restored != now->second.end() && restored->second == content) << name << " no longer restores";
    }
  }

  // The damaged piece is recorded: the next backup of the unchanged source
  // stores its content again, and then every point restores whole.
  EXPECT_FALSE(damageRecords().empty());
  backUp(sets_[0]);
  RealRestoreRunner runner(db_.loadSettings().storagePrefixId(), sets_);
  const ManifestListResult listed = runner.listManifestsWithDiagnostics();
  ASSERT_EQ(listed.manifests.size(), 3u);
  for (const ManifestInfo& point : listed.manifests) {
    SCOPED_TRACE(point.key);
    const fs::path target = scratch_ / ("restored-" + std::to_string(++restores_));
    const FileRestoreResult r = runner.restore(target.string(), point, {}, RealRestoreRunner::buildTree(point).allFiles());
    EXPECT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors.front());
    expectSameAsItsRun(point.backupSetId, byName(filesBelow(target)), "restore runner");
  }
  expectNothingInClear();
}

INSTANTIATE_TEST_SUITE_P(Ends, DamagedFirstPieceE2eTest,
                         ::testing::Values(DamagedPieceCase{"AFullRotation", false},
                                           DamagedPieceCase{"AbortAndRevert", true}),
                         [](const ::testing::TestParamInfo<DamagedPieceCase>& info) {
                           return std::string(info.param.name);
                         });

// An abort killed after it moved some points back (their rows still say
// "done"): the window again shows the open rotation, `encryption status`
// keeps it, and Resume moves the points the abort had moved back before it
// forgets the previous key; every point restores throughout.
TEST_F(RotationFaultsE2eTest, AnAbortKilledMidWayIsFinishedByResumeAndNoPointIsLeftUnderAForgottenKey) {
  setUpSets(2, 2);
  runInChildUntilStopped([&](ChildServices& s, const fs::path& flag) {
    bool aborting = false;
    int manifests = 0;
    s.onWrite = [&](const std::string& op, const std::string& key) {
      // Killed before the abort writes its third manifest back: the first
      // set's points and the second set's packs are under the previous key.
      if (aborting && op == "put" && key.find("/manifests/") != std::string::npos && ++manifests == 3) {
        stopHereForGood(flag);
      }
    };
    s.keys.beginDekRotation(kGoodPassphrase);
    const DekRotationPlan plan = s.rotation->plan();
    s.rotation->rotate(plan.rotationId, [](const DekRotationProgress& item) {
      return dynamic_cast<const DekRotationChunkProgress*>(&item) || item.manifestsDone < 3;
    });
    aborting = true;
    s.rotation->abort(kGoodPassphrase);
  });
  BackupEncryptionScreen* page = openPage();
  ASSERT_TRUE(page->shown().rotation && page->shown().rotation->active);
  EXPECT_TRUE(page->shown().rotation->abortBegun);
  EXPECT_TRUE(bannerSays(page, QStringLiteral("Abort & Revert stopped before it finished")));
  const clitest::CliRun status = encryptionStatus();
  EXPECT_NE(status.out.find("Active rotation: rot-"), std::string::npos) << status.out << status.err;
  EXPECT_NE(status.out.find("Abort & Revert stopped before it finished"), std::string::npos) << status.out;
  expectEveryPointRestoresWhenChosen();

  EXPECT_FALSE(resumeOnThePage(page));
  EXPECT_FALSE(rotation_->status().active);
  EXPECT_FALSE(EncryptionKeyService::instance().previousDek());
  EXPECT_NE(encryptionStatus().out.find("Active rotation: none"), std::string::npos);
  expectEveryPointRestores();
  expectEveryPointRestoresWhenChosen();
  expectNothingInClear();
}

// A drive unplugged while Abort & Revert moves its set back: the abort
// stops with the drive's reason (it writes nothing where the drive was, and
// discards no key), the page shows the rotation still open with the counts
// `encryption status` gives, and with the drive back Resume finishes it.
TEST_F(RotationFaultsE2eTest, AnAbortStoppedByAnUnpluggedDriveIsFinishedByResumeOnceItIsBack) {
  setUpSets(2, 2);
  const fs::path beta = storeOf(sets_[1]);
  const fs::path away = scratch_ / "beta-unplugged";
  bool aborting = false;
  rotation_->setManifestEnumerator(watchedEnumerator(accountManifestEnumerator(db_, audit_),
                                                     [&](const std::string&, const std::string& key) {
                                                       if (aborting && key.find("/set-beta/") != std::string::npos &&
                                                           fs::exists(beta)) {
                                                         fs::rename(beta, away);
                                                       }
                                                     }));
  rotateUntil(*rotation_, 3);
  BackupEncryptionScreen* page = openPage();
  aborting = true;
  const QString message = abortOnThePage(page);
  EXPECT_TRUE(message.startsWith(QStringLiteral("Abort failed: "))) << message.toStdString();
  aborting = false;
  EXPECT_FALSE(fs::exists(beta)) << "the abort made the drive's folder on this machine's disk";
  EXPECT_TRUE(EncryptionKeyService::instance().previousDek());

  // The page says what `encryption status` says, without a reload.
  ASSERT_TRUE(page->shown().rotation && page->shown().rotation->active) << "the page shows no rotation";
  const DekRotationStatus now = rotation_->status();
  EXPECT_EQ(page->shown().rotation->manifestsTotal, 4);
  EXPECT_EQ(page->shown().rotation->manifestsDone, now.manifestsDone);
  const std::string counts = std::to_string(now.manifestsDone) + "/4 manifests";
  const clitest::CliRun status = encryptionStatus();
  EXPECT_NE(status.out.find(counts), std::string::npos) << counts << "\n" << status.out;
  EXPECT_NE(status.out.find("Abort & Revert stopped before it finished"), std::string::npos) << status.out;
  EXPECT_TRUE(bannerSays(page, QString::fromStdString("(" + counts + ")"))) << counts;
  EXPECT_TRUE(bannerSays(page, QStringLiteral("Abort & Revert stopped before it finished")));
  if (auto* scroll = page->findChild<QScrollArea*>()) scroll->verticalScrollBar()->setValue(0);
  shoot(&app().window(), QStringLiteral("encryption/rotation-abort-stopped"));

  fs::rename(away, beta);
  EXPECT_FALSE(resumeOnThePage(page));
  EXPECT_FALSE(rotation_->status().active);
  EXPECT_FALSE(EncryptionKeyService::instance().previousDek());
  expectEveryPointRestores();
  expectEveryPointRestoresWhenChosen();
  expectNothingInClear();
}

// Abort & Revert while a point already moved to the new key is not listed
// (its manifest away, or the whole drive away with its mount point left):
// refused, naming the set, the folder and the point, and both keys kept;
// with the point back the abort goes through and every point restores.
struct PointAway {
  const char* name;
  bool wholeFolder;
};

void PrintTo(const PointAway& p, std::ostream* out) { *out << p.name; }

class AbortWithPointAwayE2eTest : public RotationE2eTest, public ::testing::WithParamInterface<PointAway> {};

TEST_P(AbortWithPointAwayE2eTest, AbortIsRefusedWhileAMovedPointIsAwayAndGoesThroughOnceItIsBack) {
  const PointAway c = GetParam();
  setUpSets(2, 2);
  rotateUntil(*rotation_, 3);  // both points of Alpha moved
  const fs::path alpha = storeOf(sets_[0]);
  const fs::path away = scratch_ / "alpha-away";
  std::string missing;
  if (c.wholeFolder) {
    fs::rename(alpha, away);
    fs::create_directories(alpha);  // the mount point of a drive not connected
  } else {
    std::vector<fs::path> points;
    for (const auto& e : fs::directory_iterator(setFolder(sets_[0]) / "manifests")) points.push_back(e.path());
    std::sort(points.begin(), points.end());
    missing = points.front().filename().string();
    fs::create_directories(away);
    fs::rename(points.front(), away / missing);
  }
  BackupEncryptionScreen* page = openPage();
  const QString refusal = abortOnThePage(page);
  EXPECT_TRUE(refusal.startsWith(QStringLiteral("Abort failed: "))) << refusal.toStdString();
  EXPECT_TRUE(refusal.contains(QStringLiteral("\"Alpha\""))) << refusal.toStdString();
  EXPECT_TRUE(refusal.contains(QString::fromStdString(alpha.string()))) << refusal.toStdString();
  EXPECT_TRUE(refusal.contains(QStringLiteral("no key was forgotten"))) << refusal.toStdString();
  if (!c.wholeFolder) EXPECT_TRUE(refusal.contains(QString::fromStdString("missing: " + missing))) << refusal.toStdString();
  EXPECT_TRUE(EncryptionKeyService::instance().previousDek());
  EXPECT_TRUE(rotation_->status().active);
  ASSERT_TRUE(page->shown().rotation && page->shown().rotation->active);

  if (c.wholeFolder) {
    fs::remove_all(alpha);
    fs::rename(away, alpha);
  } else {
    fs::rename(away / missing, setFolder(sets_[0]) / "manifests" / missing);
  }
  EXPECT_EQ(abortOnThePage(page), QStringLiteral("Rotation aborted. Active key reverted."));
  EXPECT_FALSE(rotation_->status().active);
  EXPECT_FALSE(EncryptionKeyService::instance().previousDek());
  expectEveryPointRestores();
  expectEveryPointRestoresWhenChosen();
  expectNothingInClear();
}

INSTANTIATE_TEST_SUITE_P(Away, AbortWithPointAwayE2eTest,
                         ::testing::Values(PointAway{"OneMovedPointsManifest", false},
                                           PointAway{"TheDriveWithItsMountPointLeft", true}),
                         [](const ::testing::TestParamInfo<PointAway>& info) { return std::string(info.param.name); });

// A backup of a set the open rotation has not moved yet, through the real
// executable: its points under the previous key are read (the newest one
// tells which files are unchanged) and its packs under that key deduplicated
// against, so an unchanged source stores nothing again and nothing is said
// about keys that do not open; then Resume (or Abort & Revert) moves
// everything, and every point restores.
class BackupDuringRotationE2eTest : public RotationE2eTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BackupDuringRotationE2eTest, ABackupOfASetNotYetMovedStoresNothingAgainAndEveryPointRestoresAfterwards) {
  const bool abort = GetParam();
  largeFiles_ = true;
  setUpSets(2, 2);
  rotateUntil(*rotation_, 2);  // Alpha moved, Beta not
  const clitest::CliRun run =
      clitest::runProgram(clitest::executable(), {"backup", "start", "Beta", "--json"}, scratch_);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  ++extraPoints_;
  const Json outcome = Json::parse(run.out);
  ASSERT_EQ(outcome["destinations"].size(), 1u);
  EXPECT_LT(outcome["destinations"][0]["bytes_uploaded"].get<std::int64_t>(), 64 * 1024) << run.out;
  EXPECT_TRUE(outcome["destinations"][0]["warning"].is_null()) << run.out;
  EXPECT_EQ(run.err.find("BCryptDecrypt"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("AES-GCM"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("unreadable manifest"), std::string::npos) << run.err;
  expectEveryPointRestoresWhenChosen();

  BackupEncryptionScreen* page = openPage();
  if (abort) {
    EXPECT_EQ(abortOnThePage(page), QStringLiteral("Rotation aborted. Active key reverted."));
  } else {
    EXPECT_FALSE(resumeOnThePage(page));
  }
  EXPECT_FALSE(rotation_->status().active);
  EXPECT_FALSE(EncryptionKeyService::instance().previousDek());
  expectEveryPointRestores();
  expectEveryPointRestoresWhenChosen();
  expectNothingInClear();
}

INSTANTIATE_TEST_SUITE_P(Ends, BackupDuringRotationE2eTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ThenAbortAndRevert" : "ThenResume");
                         });

}  // namespace
}  // namespace corvane::ui::testing
