// The scanner on a fixture home: the ten probes, missing profile folders,
// the 1,000-file bound, experiment folders one level below project roots,
// and ids that stay put.

#include "services/ai_assets/ai_assets_scanner.h"

#include <gtest/gtest.h>

#include <fstream>

#include "models/scratch_env_test_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Points the profile and application data variables at a scratch tree, so the scan measures only
// what a test creates. HOME is saved because one test unsets it together with USERPROFILE.
class AiAssetsScannerTest : public testing::ScratchEnvTest {
 protected:
  void SetUp() override {
    ScratchEnvTest::SetUp();
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    home_ = scratch() / "home";
    fs::create_directories(home_);
    ::setenv("USERPROFILE", home_.c_str(), 1);
    ::setenv("APPDATA", (scratch() / "roaming").c_str(), 1);
    ::setenv("LOCALAPPDATA", (scratch() / "local").c_str(), 1);
  }
  void TearDown() override {
    // Also right after a test that has already unset USERPROFILE, since unsetting an absent
    // variable does nothing.
    for (const char* v : {"USERPROFILE", "APPDATA", "LOCALAPPDATA"}) ::unsetenv(v);
    // Empty means there was no HOME value to put back.
    if (!savedHome_.empty()) ::setenv("HOME", savedHome_.c_str(), 1);
    ScratchEnvTest::TearDown();
  }
  void file(const fs::path& p, std::size_t size) {
    // An ofstream does not create folders, so the parents must exist before the file is opened.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(size, 'x');
  }
  fs::path home_;
  std::string savedHome_;
};

// Covers a filled folder, an empty one and missing ones in a single scan, and checks the fixed
// order by provider.
TEST_F(AiAssetsScannerTest, ReportsTenProbesInOrderWithSizesAndCounts) {
  file(home_ / ".claude/projects/p1/a.jsonl", 100);
  file(home_ / ".claude/projects/p1/b.jsonl", 50);
  file(home_ / ".claude/projects/top.json", 7);
  fs::create_directories(home_ / ".ollama/models");  // empty: detected, 0 and 0
  file(scratch() / "roaming/Code/User/globalStorage/x/state.vscdb", 10);
  fs::create_symlink(home_ / ".claude/projects/top.json", home_ / ".claude/projects/link");

  auto c = AiAssetsScanner::scanAll();
  ASSERT_EQ(c.size(), 10u);
  const std::vector<std::string> providers = {"claude_code", "cursor", "codeium", "codex", "vscode",
                                              "huggingface", "ollama", "lm_studio", "mlflow", "wandb"};
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(c[i].provider, providers[i]);
  EXPECT_EQ(c[0].name, "Claude Code transcripts");
  EXPECT_TRUE(c[0].detected);
  // 100 + 50 + 7 = 157: the size walk goes down into p1, unlike the item count below.
  EXPECT_EQ(c[0].sizeBytes, 157);  // the link is not counted
  EXPECT_EQ(c[0].itemCount, 3);    // p1, top.json and the link
  EXPECT_EQ(c[0].sourcePath, (home_ / ".claude/projects").string());
  EXPECT_FALSE(c[1].detected);
  // The path is reported although .cursor was never created.
  EXPECT_EQ(c[1].sourcePath, (home_ / ".cursor").string());
  EXPECT_EQ(c[2].sourcePath, (scratch() / "local/codeium/windsurf").string());
  EXPECT_TRUE(c[4].detected);
  // Only the folder x lies directly in globalStorage; the file inside it adds to the size, not to
  // the count.
  EXPECT_EQ(c[4].itemCount, 1);
  EXPECT_TRUE(c[6].detected);
  EXPECT_EQ(c[6].sizeBytes, 0);
  EXPECT_EQ(c[6].itemCount, 0);
  EXPECT_EQ(c[5].assetType, "ai_model");
  EXPECT_EQ(c[9].assetType, "ai_experiment");
  for (const auto& x : c) EXPECT_EQ(x.id.size(), 16u);

  Json j = c[0].toJson(true);
  // Seven fixed keys, plus "detected" when it is asked for.
  EXPECT_EQ(j.size(), 8u);
  EXPECT_EQ(c[8].toJson(false).size(), 7u);
  // This home has no project roots, so the MLflow probe finds no path, yet the key stays, with
  // null.
  EXPECT_TRUE(c[8].toJson(false)["source_path"].is_null());
}

TEST_F(AiAssetsScannerTest, WithoutAProfileOnlyTheApplicationDataProbesLook) {
  ::unsetenv("USERPROFILE");
  ::unsetenv("HOME");
  file(scratch() / "local/codeium/windsurf/h.json", 5);
  auto c = AiAssetsScanner::scanAll();
  // Indexes 2 and 4 are left out because their paths come from LOCALAPPDATA and APPDATA, which are
  // still set.
  for (int i : {0, 1, 3, 5, 6, 7, 8, 9}) {
    EXPECT_FALSE(c[static_cast<std::size_t>(i)].detected) << i;
    if (i < 8) {
      EXPECT_FALSE(c[static_cast<std::size_t>(i)].sourcePath.has_value()) << i;
    }
  }
  EXPECT_TRUE(c[2].detected);
  // The roaming folder is not created here; the path is still given because probe sets it before
  // looking.
  EXPECT_EQ(c[4].sourcePath, (scratch() / "roaming/Code/User/globalStorage").string());
}

TEST_F(AiAssetsScannerTest, FolderSizeStopsAfterAThousandFiles) {
  // Five folders of 300 files make 1,500, past the limit. All files have the same length, so the
  // total does not depend on the listing order: 1,000 x 3 = 3,000.
  for (int d = 0; d < 5; ++d)
    for (int f = 0; f < 300; ++f) file(home_ / ".cache/huggingface/hub" / ("m" + std::to_string(d)) / std::to_string(f), 3);
  auto c = AiAssetsScanner::scanAll();
  EXPECT_EQ(c[5].sizeBytes, 3000);
  // The count sees the five folders m0 to m4 and is not affected by the file limit.
  EXPECT_EQ(c[5].itemCount, 5);
  EXPECT_EQ(AiAssetsScanner::computeFolderSize((home_ / "missing").string()), 0);
  EXPECT_EQ(AiAssetsScanner::countItems((home_ / "missing").string()), 0);
}

TEST_F(AiAssetsScannerTest, ExperimentRunsAreSummedOverProjectsOneLevelDown) {
  file(home_ / "Documents/proj1/mlruns/0/meta.yaml", 10);
  file(home_ / "Code/proj2/mlruns/1/meta.yaml", 20);
  file(home_ / "Code/proj2/mlruns/2/meta.yaml", 20);
  file(home_ / "Documents/mlruns/direct.yaml", 999);  // directly in a root: not looked at
  file(home_ / "dev/deep/a/mlruns/x", 999);           // two levels down: not looked at
  auto first = AiAssetsScanner::scanAll();
  // Index 8 is the MLflow probe and index 9 the wandb one, which has no folders in this tree.
  const auto& m = first[8];
  EXPECT_TRUE(m.detected);
  // Documents comes before Code in the list of roots, so its project supplies the path.
  EXPECT_EQ(m.sourcePath, (home_ / "Documents/proj1/mlruns").string());
  // 10 + 20 + 20 = 50; either of the 999-byte files would show up here at once.
  EXPECT_EQ(m.sizeBytes, 50);
  // One entry in proj1/mlruns and two in proj2/mlruns.
  EXPECT_EQ(m.itemCount, 3);
  EXPECT_FALSE(first[9].detected);
  EXPECT_FALSE(first[9].sourcePath.has_value());

  // Ids are stable; the experiment probes' do not depend on the machine.
  auto again = AiAssetsScanner::scanAll();
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(first[i].id, again[i].id);
  EXPECT_EQ(first[8].id, AiAssetsScanner::stableId("ai_experiment", "mlflow", "mlruns"));
  // A fixed probe hashes the full path, so this id does depend on where the profile lies.
  EXPECT_EQ(first[0].id, AiAssetsScanner::stableId("ai_agent_transcript", "claude_code", (home_ / ".claude/projects").string()));
  // A literal value pins the hashed text "a|b|c" and the cut to 16 characters. Comparing two scans
  // would not notice a change to either.
  EXPECT_EQ(AiAssetsScanner::stableId("a", "b", "c"), "a52dd81bfd5e4e66");
}

}  // namespace
}  // namespace corvane
