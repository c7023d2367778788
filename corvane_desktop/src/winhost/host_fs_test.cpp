/*
 * Checks how HostFs turns Windows paths into paths below a host root, and how it answers
 * existence, drive and free-space questions from there. Apart from the rootless case, each test
 * builds its own scratch folder as the root, so expected values are spelled as drives/<letter>/...
 * or unc/<server>/<share>/... below it. The files and links a test needs are created before the
 * query that depends on them.
 */
#include "winhost/host_fs.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "winhost/host_test_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using host_test::ScratchDir;
using host_test::writeText;

TEST(HostFs, MapsDrivesUncAndPosixPaths) {
  ScratchDir dir;
  HostFs hostFs(dir.path());
  const auto r = dir.path();
  struct Case {
    const char* in;
    fs::path out;
  } cases[] = {
      {"C:\\a\\b", r / "drives/C/a/b"},
      {"c:/a/b", r / "drives/C/a/b"},
      {"D:", r / "drives/D"},
      {"E:\\", r / "drives/E"},
      {"C:\\a\\.\\b\\..\\c", r / "drives/C/a/c"},
      {"C:\\..\\..\\etc\\passwd", r / "drives/C/etc/passwd"},  // never above the drive root
      {"\\\\srv\\share\\a", r / "unc/srv/share/a"},
      {"\\\\srv\\share\\..\\..\\x", r / "unc/srv/share/x"},
      {"\\\\?\\C:\\long", r / "drives/C/long"},
      {"\\\\?\\UNC\\srv\\share\\f", r / "unc/srv/share/f"},
      {"/var/tmp/x", "/var/tmp/x"},
      {"relative/x", "relative/x"},
  };
  // The input is printed on a mismatch, since the cases share one assertion.
  for (const auto& c : cases) EXPECT_EQ(hostFs.map(c.in), c.out) << c.in;
}

TEST(HostFs, WithoutRootAWindowsPathDoesNotExist) {
  HostFs hostFs(std::nullopt);
  EXPECT_FALSE(hostFs.exists("C:\\"));
  EXPECT_FALSE(hostFs.exists("C:\\Windows\\System32\\sc.exe"));
  EXPECT_FALSE(hostFs.driveExists('C'));
  // A POSIX path passes through unchanged and is answered by the real file system, root or no
  // root.
  EXPECT_EQ(hostFs.map("/tmp"), fs::path("/tmp"));
  EXPECT_TRUE(hostFs.exists("/tmp"));
}

TEST(HostFs, ReadsTheRootFromTheEnvironment) {
  ScratchDir dir;
  ::setenv("CORVANE_HOST_ROOT", dir.path().c_str(), 1);
  EXPECT_EQ(HostFs().root(), dir.path());
  ::setenv("CORVANE_HOST_ROOT", "", 1);
  // An empty variable counts as no root, the same as an unset one. Each expectation builds a new
  // HostFs, so it sees the value set just before it.
  EXPECT_FALSE(HostFs().root().has_value());
  ::unsetenv("CORVANE_HOST_ROOT");
  EXPECT_FALSE(HostFs().root().has_value());
}

TEST(HostFs, MatchesExactCaseFirstThenAnyCaseAndKeepsNewNamesAsGiven) {
  ScratchDir dir;
  HostFs hostFs(dir.path());
  writeText(dir.path() / "drives/C/Windows/System32/SC.EXE", "x");
  writeText(dir.path() / "drives/C/Data/file.txt", "x");
  // Two names that differ only in case, which needs a scratch folder on a case-sensitive file
  // system.
  writeText(dir.path() / "drives/C/Data/File.txt", "y");
  EXPECT_EQ(hostFs.map("c:\\windows\\system32\\sc.exe"), dir.path() / "drives/C/Windows/System32/SC.EXE");
  // Exact match wins over the case-insensitive pair.
  EXPECT_EQ(hostFs.map("C:\\data\\File.txt"), dir.path() / "drives/C/Data/File.txt");
  // FILE.TXT has no exact match and two case-insensitive ones, so map raises an error instead of
  // picking one.
  EXPECT_THROW(hostFs.map("C:\\Data\\FILE.TXT"), StateError);
  // The existing folder takes its on-disk spelling, Windows, while the components that do not
  // exist yet keep the caller's.
  EXPECT_EQ(hostFs.map("C:\\windows\\New Folder\\Sub"), dir.path() / "drives/C/Windows/New Folder/Sub");
  EXPECT_TRUE(hostFs.exists("C:\\WINDOWS\\system32\\Sc.Exe"));
}

TEST(HostFs, ADriveExistsExactlyWhenItsFolderOrLinkExists) {
  ScratchDir dir;
  HostFs hostFs(dir.path());
  fs::create_directories(dir.path() / "drives/C");
  fs::create_directories(dir.path() / "elsewhere");
  // Z is a link to a folder outside drives, and still counts as a drive.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "drives/Z");
  EXPECT_TRUE(hostFs.driveExists('C'));
  EXPECT_TRUE(hostFs.driveExists('c'));
  EXPECT_TRUE(hostFs.driveExists('Z'));
  EXPECT_FALSE(hostFs.driveExists('D'));
  EXPECT_FALSE(hostFs.driveExists('1'));
}

TEST(HostFs, FreeSpaceComesFromHostJsonElseStatvfs) {
  ScratchDir dir;
  HostFs hostFs(dir.path());
  fs::create_directories(dir.path() / "drives/C");
  fs::create_directories(dir.path() / "drives/D");
  writeText(dir.path() / "host.json", R"({
    "volumes": [{"letter": "C", "free": 123456}, {"letter": "D"}],
    "free_space": {"/srv/backups": 1000, "/srv/backups/big": 5000, "/srv/backup": 7}
  })");
  EXPECT_EQ(hostFs.freeBytes("C:\\Anything\\deeper"), 123456u);
  EXPECT_EQ(hostFs.freeBytes("c:"), 123456u);
  EXPECT_GT(hostFs.freeBytes("D:\\").value_or(0), 0u);  // no figure: statvfs of the drive folder
  EXPECT_FALSE(hostFs.freeBytes("Q:\\").has_value());    // no such drive
  EXPECT_EQ(hostFs.freeBytes("/srv/backups/a/b"), 1000u);
  // Both /srv/backups and /srv/backups/big cover this path; the longer prefix wins, so the answer
  // is 5000 and not 1000.
  EXPECT_EQ(hostFs.freeBytes("/srv/backups/big/x"), 5000u);
  // Prefixes match whole components only.
  auto unrelated = hostFs.freeBytes("/srv/backupsX");
  // The real answer depends on the machine, so the test only rules out the figures of the two
  // similar prefixes.
  EXPECT_NE(unrelated, std::optional<std::uint64_t>(1000u));
  EXPECT_NE(unrelated, std::optional<std::uint64_t>(7u));
  EXPECT_GT(hostFs.freeBytes(dir.path().string()).value_or(0), 0u);
}

}  // namespace
}  // namespace corvane
