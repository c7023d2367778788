#include "platform/temporary_owner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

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
// machine's digits.
std::string tagOf(pid_t pid, std::uint64_t unique) {
  const std::string mine = temporaryOwnerTag(unique);
  return std::to_string(pid) + mine.substr(mine.find('-'));
}

TEST(TemporaryOwner, ATagIsGoneOnlyForAProcessOfThisMachineThatEnded) {
  const std::string mine = temporaryOwnerTag(42);
  EXPECT_EQ(mine.rfind(std::to_string(::getpid()) + "-", 0), 0u);
  // The pid, 9 machine digits, the 9 unique digits and this process's start.
  ASSERT_TRUE(processStartTime(::getpid()));
  EXPECT_EQ(mine, temporaryOwnerPrefix() + "000000042" + std::to_string(*processStartTime(::getpid())));
  EXPECT_EQ(temporaryOwnerPrefix().size(), std::to_string(::getpid()).size() + 1 + 9);
  EXPECT_FALSE(temporaryOwnerGone(mine));

  const pid_t dead = deadPid();
  const std::string deadTag = tagOf(dead, 7);
  EXPECT_TRUE(temporaryOwnerGone(deadTag));
  // Another machine's digits, or an older tag without them: the time rule.
  std::string otherMachine = deadTag;
  const std::size_t machineAt = otherMachine.find('-') + 1;
  otherMachine[machineAt] = otherMachine[machineAt] == '9' ? '0' : static_cast<char>(otherMachine[machineAt] + 1);
  EXPECT_FALSE(temporaryOwnerGone(otherMachine));
  EXPECT_FALSE(temporaryOwnerGone(std::to_string(dead) + "-123456789"));
  EXPECT_FALSE(temporaryOwnerGone("garbage"));

  EXPECT_EQ(temporaryOwnerTagOf("12.pack.tmp-" + deadTag, ".tmp-"), deadTag);
  EXPECT_EQ(temporaryOwnerTagOf("12.pack", ".tmp-"), "");
}

// A writer that died may have its pid taken by another process since (a
// daemon started after a crash): the tag's start tells the two apart.
TEST(TemporaryOwner, ATagWhosePidAnotherProcessHasIsGone) {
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
      {pid + "-" + machineAndUnique, false},                              // an older tag: its pid alone
      {pid + "-" + machineAndUnique + "x", false},                        // not a tag of ours
  };
  for (const Case& c : cases) EXPECT_EQ(temporaryOwnerGone(c.tag), c.gone) << c.tag;
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  EXPECT_TRUE(temporaryOwnerGone(cases[0].tag));
}

TEST(TemporaryOwner, LeftoversOfADeadWriterGoAtOnceThoseOfLiveOnesStay) {
  const fs::path folder = fs::temp_directory_path() / ("corvane-owner-" + std::to_string(::getpid()));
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
  fs::remove_all(folder);
}

}  // namespace
}  // namespace corvane
