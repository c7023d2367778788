#include "platform/temporary_owner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/installation_id.h"
#include "platform/process_liveness.h"
#include "platform/stale_files.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The pid of a process of this machine that has ended (and been reaped).
pid_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A tag as the dead process would have written it: its pid, this
// installation's and boot's digits.
std::string tagOf(pid_t pid, std::uint64_t unique) {
  const std::string mine = temporaryOwnerTag(unique);
  return std::to_string(pid) + mine.substr(mine.find('-'));
}

// Changes the digit at `at` of `tag` (after its dash) to another one.
std::string otherDigitAt(std::string tag, std::size_t at) {
  char& c = tag[tag.find('-') + 1 + at];
  c = c == '9' ? '0' : static_cast<char>(c + 1);
  return tag;
}

// A machine folder of the test's own, holding this installation's id.
class TemporaryOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("corvane-owner-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    if (const char* before = std::getenv("PROGRAMDATA")) saved_ = before;
    ::setenv("PROGRAMDATA", root_.c_str(), 1);
    (void)installationId();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("PROGRAMDATA", saved_->c_str(), 1);
    } else {
      ::unsetenv("PROGRAMDATA");
    }
    fs::remove_all(root_);
  }
  fs::path root_;
  std::optional<std::string> saved_;
};

TEST_F(TemporaryOwner, ATagIsGoneOnlyForAProcessOfThisInstallationThatEnded) {
  const std::string mine = temporaryOwnerTag(42);
  EXPECT_EQ(mine.rfind(std::to_string(::getpid()) + "-", 0), 0u);
  // The pid, 9 installation and 9 boot digits, the 9 unique digits and
  // this process's start.
  ASSERT_TRUE(processStartTime(::getpid()));
  EXPECT_EQ(mine, temporaryOwnerPrefix() + "000000042" + std::to_string(*processStartTime(::getpid())));
  EXPECT_EQ(temporaryOwnerPrefix().size(), std::to_string(::getpid()).size() + 1 + 18);
  EXPECT_FALSE(temporaryOwnerGone(mine));
  // This process's tag naming another boot of this installation: its pid
  // and start say nothing any more.
  EXPECT_TRUE(temporaryOwnerGone(otherDigitAt(mine, 9)));

  const pid_t dead = deadPid();
  const std::string deadTag = tagOf(dead, 7);
  EXPECT_TRUE(temporaryOwnerGone(deadTag));
  // Another installation's digits (a clone or a container with this host
  // name, another profile), or an older tag of host-name digits: the time
  // rule, whatever this machine's processes say.
  EXPECT_FALSE(temporaryOwnerGone(otherDigitAt(deadTag, 0)));
  EXPECT_FALSE(temporaryOwnerGone(std::to_string(dead) + "-123456789000000007"));
  EXPECT_FALSE(temporaryOwnerGone(std::to_string(dead) + "-123456789"));
  EXPECT_FALSE(temporaryOwnerGone("garbage"));

  EXPECT_EQ(temporaryOwnerTagOf("12.pack.tmp-" + deadTag, ".tmp-"), deadTag);
  EXPECT_EQ(temporaryOwnerTagOf("12.pack", ".tmp-"), "");
}

// A writer that died may have its pid taken by another process since (a
// daemon started after a crash): the tag's start tells the two apart.
TEST_F(TemporaryOwner, ATagWhosePidAnotherProcessHasIsGone) {
  const pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::uint64_t start = processStartTime(live).value_or(0);
  ASSERT_NE(start, 0u);
  // This machine's digits and some unique digits, as any writer here has them.
  const std::string prefix = temporaryOwnerPrefix();
  const std::string machineAndUnique = prefix.substr(prefix.find('-') + 1) + "000000007";
  const std::string pid = std::to_string(live);
  struct Case {
    std::string tag;
    bool gone;
  };
  const std::vector<Case> cases = {
      {pid + "-" + machineAndUnique + std::to_string(start), false},      // the writer itself
      {pid + "-" + machineAndUnique + std::to_string(start + 1), true},   // another process has its pid
      {pid + "-" + machineAndUnique, false},                              // no start: its pid alone
      {pid + "-" + machineAndUnique + "x", false},                        // not a tag of ours
  };
  for (const Case& c : cases) EXPECT_EQ(temporaryOwnerGone(c.tag), c.gone) << c.tag;
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  EXPECT_TRUE(temporaryOwnerGone(cases[0].tag));
}

TEST_F(TemporaryOwner, LeftoversOfADeadWriterGoAtOnceThoseOfLiveOnesStay) {
  const fs::path folder = root_ / "folder";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string dead = "1.pack.tmp-" + tagOf(deadPid(), 1);
  const std::string alive = "2.pack.tmp-" + temporaryOwnerTag(2);
  const std::string old = "3.pack.tmp-1-5";  // an older name: only its age counts
  for (const std::string& name : {dead, alive, old}) std::ofstream(folder / name) << "x";
  auto isTemp = [](const std::string& name) { return name.find(".tmp-") != std::string::npos; };
  auto gone = [](const std::string& name) { return temporaryOwnerGone(temporaryOwnerTagOf(name, ".tmp-")); };
  EXPECT_EQ(removeStaleFiles(folder, isTemp, std::chrono::hours(24), gone), 1);
  EXPECT_FALSE(fs::exists(folder / dead));
  EXPECT_TRUE(fs::exists(folder / alive));
  EXPECT_TRUE(fs::exists(folder / old));
}

}  // namespace
}  // namespace corvane
