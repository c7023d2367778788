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
#include "ui/screens/encryption/rotation_e2e_test_fixture.h"

namespace corvane::ui::testing {
namespace {

class RotationFaultsE2eTest : public RotationE2eTest {};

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

}  // namespace
}  // namespace corvane::ui::testing
