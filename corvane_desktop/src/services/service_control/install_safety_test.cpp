// Who may change the executable and its folder decides whether the task may
// be installed over it.
#include "services/service_control/install_safety.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "winhost/host_test_fixture.h"

namespace corvane {
namespace {

TEST(InstallSafetyTest, OnlyRootOwnedFilesAndFoldersNobodyElseWritesPass) {
  // Giving a file to another user takes root rights, so without them the test is skipped instead
  // of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
  struct Case {
    const char* name;
    mode_t folderMode;
    mode_t fileMode;
    uid_t fileOwner;
    const char* refusal;  // part of the message; nullptr: allowed
  };
  // Each refused case departs from the accepted one in a single property, so the expected words
  // show which check answered.
  const std::vector<Case> cases = {
      {"root, 0755", 0755, 0755, 0, nullptr},
      {"group-writable folder", 0775, 0755, 0, "the folder"},
      {"world-writable folder", 0757, 0755, 0, "the folder"},
      {"group-writable program", 0755, 0775, 0, "the program"},
      {"program of another user", 0755, 0755, 65534, "is not owned by an administrator"},
  };
  for (const Case& c : cases) {
    host_test::ScratchDir dir;
    const auto folder = dir.path() / "Corvane";
    const auto exe = folder / "corvane_desktop";
    // Nothing earlier creates the folder, so its mode can only be set after this write.
    host_test::writeText(exe, "#!/bin/true\n", c.fileMode);
    ::chmod(folder.c_str(), c.folderMode);
    // Asserted because a silently failed chown would leave the last case with a root-owned file.
    ASSERT_EQ(::chown(exe.c_str(), c.fileOwner, 0), 0);
    const auto why = installRefusal(exe.string());
    if (!c.refusal) {
      EXPECT_FALSE(why.has_value()) << c.name << ": " << why.value_or("");
      continue;
    }
    ASSERT_TRUE(why.has_value()) << c.name;
    // rfind with position 0 matches at the very start only, which makes it a prefix test.
    EXPECT_EQ(why->rfind("Install refused: ", 0), 0u) << *why;
    EXPECT_NE(why->find(c.refusal), std::string::npos) << c.name << ": " << *why;
  }
}

}  // namespace
}  // namespace corvane
