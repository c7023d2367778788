// Where "Original location" puts each file: beside its own include root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "ui/screens/restore/restore_original_location.h"

namespace corvane::ui {
namespace {

// The name is what follows the last separator of either kind. Without one, find_last_of gives
// npos, npos + 1 wraps to 0 and the whole path is the name.
FileTreeNode file(const std::string& path, std::int64_t size = 1) {
  return FileTreeNode(path.substr(path.find_last_of("/\\") + 1), false, path, size, std::nullopt, "00");
}

// "<target folder> <- <relative path>" for every planned file.
std::vector<std::string> placements(const OriginalLocationPlan& plan) {
  std::vector<std::string> out;
  for (const auto& t : plan.targets)
    for (const auto& f : t.files) out.push_back(t.targetFolder + " <- " + f.relativePath);
  return out;
}

// Runs each row through planOriginalLocation and compares the placements as text, so a row checks
// the target folder, the rewritten path and the order together.
TEST(OriginalLocationTest, EachFileGoesBesideItsOwnRoot) {
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    std::vector<std::string> files;
    std::vector<std::string> expected;
  };
  // Expected rows follow the order of the roots, and a root without files adds none: in the row
  // with names differing in case, only /b appears.
  const std::vector<Case> cases = {
      {"one root", {"/home/me/docs"}, {"docs/a.txt", "docs/sub/b.txt"},
       {"/home/me <- docs/a.txt", "/home/me <- docs/sub/b.txt"}},
      {"two roots in two parents",
       {"/home/me/docs", "/srv/data"},
       {"docs/a.txt", "data/x/y.bin"},
       {"/home/me <- docs/a.txt", "/srv <- data/x/y.bin"}},
      {"two roots of one folder name: the second's label is written back as its own name",
       {"/a/Photos", "/b/Photos"},
       {"Photos/1.jpg", "Photos (2)/2.jpg"},
       {"/a <- Photos/1.jpg", "/b <- Photos/2.jpg"}},
      {"a second root of one name differing in case", {"/a/photos", "/b/Photos"}, {"Photos (2)/x"},
       {"/b <- Photos/x"}},
      {"Windows roots", {"C:\\Users\\me\\Documents", "D:\\Work"}, {"Documents/a.txt", "Work\\b\\c.txt"},
       {"C:\\Users\\me <- Documents/a.txt", "D:\\ <- Work/b/c.txt"}},
      {"a root that is a file", {"/home/me/notes.txt"}, {"notes.txt"}, {"/home/me <- notes.txt"}},
      {"a root at the top of a file system", {"/docs"}, {"docs/a"}, {"/ <- docs/a"}},
      {"the file-system root keeps its files' paths", {"/"}, {"etc/hosts"}, {"/ <- etc/hosts"}},
      {"a drive root", {"C:\\"}, {"C:/x.txt"}, {"C:\\ <- x.txt"}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, as the assertions below are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    std::vector<FileTreeNode> files;
    for (const auto& f : c.files) files.push_back(file(f));
    const OriginalLocationPlan plan = planOriginalLocation(c.roots, files);
    // The streamed value is evaluated only when the check fails, which is just when `unavailable`
    // holds a text to dereference.
    EXPECT_FALSE(plan.unavailable) << *plan.unavailable;
    EXPECT_EQ(placements(plan), c.expected);
  }
}

// Covers both ways to an unavailable plan: a first segment that no root claims, and an empty list
// of roots.
TEST(OriginalLocationTest, AFileOfNoRootOrNoRootsAtAllMakeTheModeUnavailable) {
  // The first file does match, so this also shows that one stray file voids the plan for the
  // others.
  const OriginalLocationPlan unknown =
      planOriginalLocation({"/home/me/docs"}, {file("docs/a.txt"), file("Music/b.mp3")});
  // Has to be an ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(unknown.unavailable);
  EXPECT_NE(unknown.unavailable->find("\"Music\""), std::string::npos) << *unknown.unavailable;
  EXPECT_TRUE(unknown.targets.empty()) << "nothing half-planned is left to run";

  const OriginalLocationPlan none = planOriginalLocation({}, {file("docs/a.txt")});
  EXPECT_EQ(none.unavailable, std::optional<std::string>(kNoOriginalLocationMessage));
}

// Covers the edges of the split: a trailing separator, a drive root, a folder directly under a
// root and a name without any separator.
TEST(OriginalLocationTest, ParentOfARoot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Users\\me\\Documents", "C:\\Users\\me"},
      {"/home/me/docs", "/home/me"},
      {"/home/me/docs/", "/home/me"},
      {"C:\\", "C:\\"},
      {"C:\\Data", "C:\\"},
      {"data", "data"},
      {"/docs", "/"},
  };
  for (const auto& [root, parent] : cases) EXPECT_EQ(parentOfRoot(root), parent) << root;
}

// Plans each row first and then asks refusedOriginalRoots, since planning itself accepts these
// roots and only the second step turns them down.
TEST(OriginalLocationTest, RootsFromAnEditedManifestThatAreNoPlainFullPathAreRefused) {
  struct Case {
    std::vector<std::string> roots;
    std::vector<std::string> files;
    bool refused;
  };
  // The rows with "." and ".." under /home have absolute target folders, so only the component
  // check can refuse them. The last two rows differ in a single file: it gives "../up/docs" a
  // target, and with that a reason to refuse.
  const std::vector<Case> cases = {
      {{"/home/me/docs"}, {"docs/a.txt"}, false},
      {{"/"}, {"a.txt"}, false},
      {{"relative/docs"}, {"docs/a.txt"}, true},       // would land in the working folder
      {{"docs"}, {"docs/a.txt"}, true},                // its parent is itself: relative
      {{"/home/me/../../etc/docs"}, {"docs/a.txt"}, true},
      {{"/home/me/./docs"}, {"docs/a.txt"}, true},
      {{"/srv/data", "../up/docs"}, {"data/x.txt", "docs/y.txt"}, true},
      {{"/srv/data", "../up/docs"}, {"data/x.txt"}, false},  // a root without files is never written to
  };
  for (const Case& c : cases) {
    std::vector<FileTreeNode> files;
    for (const auto& f : c.files) files.push_back(file(f));
    const OriginalLocationPlan plan = planOriginalLocation(c.roots, files);
    // An unavailable plan has no targets and would never be refused, so without this check the
    // rows expecting false could pass for the wrong reason.
    ASSERT_FALSE(plan.unavailable) << c.roots.back();
    const std::optional<std::string> refused = refusedOriginalRoots(plan);
    EXPECT_EQ(refused.has_value(), c.refused) << c.roots.back();
    if (refused) {
      EXPECT_NE(refused->find("is not a full path on this computer."), std::string::npos) << *refused;
    }
  }
}

// Works on real files, because the count asks the file system. Two of the three planned files
// exist, so new.txt must be left out of the count.
TEST(OriginalLocationTest, CountsTheFilesThatWouldBeReplaced) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-orig-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "docs" / "sub");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // counted.
  std::ofstream(dir / "docs" / "a.txt") << "here";
  std::ofstream(dir / "docs" / "sub" / "b.txt") << "here";
  const OriginalLocationPlan plan = planOriginalLocation(
      {(dir / "docs").string()}, {file("docs/a.txt"), file("docs/sub/b.txt"), file("docs/new.txt")});
  EXPECT_EQ(countExistingTargets(plan), 2);
  // files[1] is "docs/sub/b.txt" and the root's parent is `dir`, so the joined path must equal the
  // file created above.
  EXPECT_EQ(targetPathOf(plan.targets[0], plan.targets[0].files[1]), (dir / "docs" / "sub" / "b.txt").string());
  // The checks above are EXPECTs, which do not end the test, so the folder is removed even after
  // one of them fails.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::ui
