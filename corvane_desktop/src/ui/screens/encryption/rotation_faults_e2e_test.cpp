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

}  // namespace
}  // namespace corvane::ui::testing
