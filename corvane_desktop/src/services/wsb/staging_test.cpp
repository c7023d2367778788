/*
 * Checks two parts of staging: the choice of a drive letter among candidate volumes, and the chain
 * of private folders made on the chosen volume. The drive tests run on values built in memory. The
 * folder tests work on real directories below the temp folder, where "vol" plays the volume's
 * root. So create is given both a real path, where the folders are made, and a Windows root, which
 * shows up in displayPath and in the refusal messages.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/errors.h"
#include "services/wsb/private_staging.h"
#include "services/wsb/staging_drive.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The default of 100 bytes equals the need passed to pickStagingDrive below, so a default
// candidate has exactly enough room and 99 is the first size that fails.
StagingCandidate fixedDrive(const std::string& d, std::int64_t freeBytes = 100) {
  return StagingCandidate{.drive = d, .fixed = true, .freeBytes = freeBytes, .rootExists = true};
}

TEST(StagingDriveTest, PicksAFixedUnusedVolumeWithRoom) {
  struct Case {
    const char* name;
    std::vector<StagingCandidate> candidates;
    std::vector<std::string> excluded;
    std::optional<std::string> drive;
  };
  // Each F: variant spoils a single property of a good candidate, so a rejection can have one
  // cause only.
  StagingCandidate removable = fixedDrive("F:");
  removable.fixed = false;
  StagingCandidate holding = fixedDrive("F:");
  holding.holdsImageTree = true;
  StagingCandidate unreachable = fixedDrive("F:");
  unreachable.rootExists = false;
  // Excluded letters match without regard to case ("d:" rules out "D:"). The last row lists h:
  // before e: and still expects "E:", so the lowest letter wins, not the first in the list, and it
  // comes back in upper case.
  const std::vector<Case> cases = {
      // The system drive is critical, so never a target, even when not selected.
      {"system drive not selected", {fixedDrive("C:"), fixedDrive("D:")}, {"C:"}, "D:"},
      {"system drive selected", {fixedDrive("C:"), fixedDrive("D:"), fixedDrive("E:")}, {"C:", "d:"}, "E:"},
      {"every letter taken", {fixedDrive("C:"), fixedDrive("D:")}, {"C:", "D:"}, std::nullopt},
      {"not enough room", {fixedDrive("C:"), fixedDrive("E:", 99)}, {"C:"}, std::nullopt},
      {"room on a later letter", {fixedDrive("E:", 99), fixedDrive("G:", 500)}, {"C:"}, "G:"},
      {"removable only", {fixedDrive("C:"), removable}, {"C:"}, std::nullopt},
      {"existing tree", {fixedDrive("C:"), holding}, {"C:"}, std::nullopt},
      {"unreachable root", {unreachable}, {}, std::nullopt},
      {"letter order, lower case", {fixedDrive("h:"), fixedDrive("e:")}, {}, "E:"},
  };
  for (const Case& c : cases) {
    const StagingPick pick = pickStagingDrive(c.candidates, c.excluded, 100);
    EXPECT_EQ(pick.drive, c.drive) << c.name;
    // A pick without a drive must say why, so that the caller can tell the user what was wrong
    // with each volume.
    if (!pick.drive) {
      EXPECT_FALSE(pick.passedOver.empty()) << c.name;
    }
  }
  // Pins the wording and order of the reasons, with one candidate for each of three rules.
  const StagingPick pick = pickStagingDrive({fixedDrive("C:"), fixedDrive("E:", 10), holding}, {"C:"}, 100);
  EXPECT_EQ(pick.passedOver, (std::vector<std::string>{"C: is critical or part of the backup",
                                                        "E: has 10 bytes free, 100 needed",
                                                        "F: already holds WindowsImageBackup"}));
}

TEST(StagingDriveTest, NormalizesDrives) {
  // Blanks and a trailing backslash are dropped and the letter is raised. Input that isn't one
  // letter and a colon gives an empty string: "E" lacks the colon, "CD:" has a letter too many.
  EXPECT_EQ(normalizeDrive(" e: "), "E:");
  EXPECT_EQ(normalizeDrive("E:\\"), "E:");
  EXPECT_EQ(normalizeDrive("E"), "");
  EXPECT_EQ(normalizeDrive("CD:"), "");
}

class PrivateStagingTest : public ::testing::Test {
 protected:
  PrivateStagingTest() {
    // The process id keeps test processes running at once apart. Ids get reused, so a folder left
    // by an earlier process is cleared first.
    root_ = fs::temp_directory_path() / ("wsb-staging-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "vol");
  }
  ~PrivateStagingTest() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PrivateStagingTest, CreatesPrivateFoldersAndRemovesOnlyItsOwn) {
  PrivateStaging s = PrivateStaging::create(root_ / "vol", "E:\\", {"Corvane", "bmr"}, "set-1-100");
  EXPECT_EQ(s.displayPath(), "E:\\Corvane\\bmr\\set-1-100");
  // The parents are checked as well as the leaf. Mask 077 keeps the group and other bits: mode
  // 0700 gives 0, while 0755 would give 055 and fail.
  for (const fs::path& p : {root_ / "vol/Corvane", root_ / "vol/Corvane/bmr", s.path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << p;
  }
  // With a file inside, remove has to delete the contents too, and then the parents that this run
  // created.
  std::ofstream(s.path() / "x") << "x";
  EXPECT_EQ(s.remove(), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "vol/Corvane"));

  // A Corvane folder that was there stays; another run's folder beside it too.
  fs::create_directories(root_ / "vol/Corvane/bmr/other-run");
  // Opened to 0777 on purpose, so the check below proves that create tightens a folder it finds
  // and not just those it makes.
  fs::permissions(root_ / "vol/Corvane", fs::perms::all);
  PrivateStaging t = PrivateStaging::create(root_ / "vol", "E:\\", {"Corvane", "bmr"}, "set-1-101");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "vol/Corvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // made private again
  EXPECT_EQ(t.remove(), std::nullopt);
  EXPECT_TRUE(fs::exists(root_ / "vol/Corvane/bmr/other-run"));
}

TEST_F(PrivateStagingTest, RefusesALinkOrAnExistingLeaf) {
  fs::create_directories(root_ / "elsewhere");
  // The link sits at the first folder of the chain, so following it would create bmr inside
  // "elsewhere"; the emptiness check below would show that.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "vol/Corvane");
  try {
    PrivateStaging::create(root_ / "vol", "E:\\", {"Corvane", "bmr"}, "x");
    FAIL() << "a link was followed";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "Refusing to stage in E:\\Corvane: it is a link");
  }
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  // Removes the link itself, not the folder it points to.
  fs::remove(root_ / "vol/Corvane");

  // A Corvane folder another user made (and could swap things in) is refused.
  fs::create_directories(root_ / "vol/Corvane");
  // Only root can give a folder to another user, so other accounts skip this part.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((root_ / "vol/Corvane").c_str(), 4242, 4242), 0);
    try {
      PrivateStaging::create(root_ / "vol", "E:\\", {"Corvane", "bmr"}, "x");
      ADD_FAILURE() << "a foreign folder was used";
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), "Refusing to stage in E:\\Corvane: it is owned by another user");
    }
    EXPECT_FALSE(fs::exists(root_ / "vol/Corvane/bmr"));
    // Ownership goes back to root, so the next create gets past the owner check and is refused for
    // the existing leaf "x" instead.
    ASSERT_EQ(::chown((root_ / "vol/Corvane").c_str(), 0, 0), 0);
  }
  fs::create_directories(root_ / "vol/Corvane/bmr/x");
  EXPECT_THROW(PrivateStaging::create(root_ / "vol", "E:\\", {"Corvane", "bmr"}, "x"), StateError);
  EXPECT_TRUE(fs::exists(root_ / "vol/Corvane/bmr/x"));
}

}  // namespace
}  // namespace corvane
