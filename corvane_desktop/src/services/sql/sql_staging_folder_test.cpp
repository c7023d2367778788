// The sweep of staging folders left by SQL Server backup runs that ended:
// a folder goes when its run's process is gone, also when another process
// has the run's pid now; a live run's folder stays.
#include "services/sql/sql_staging_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "models/scratch_env_test_fixture.h"
#include "platform/installation_id.h"
#include "platform/process_liveness.h"

namespace corvane::testing {
namespace {

using SqlStagingFolderTest = ScratchEnvTest;

TEST_F(SqlStagingFolderTest, FoldersOfGoneRunsAreSweptAndALiveRunsFolderStays) {
  // A live process that is no run at all, and one that has ended.
  const pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::uint64_t liveStart = processStartTime(live).value_or(0);
  ASSERT_NE(liveStart, 0u);
  const std::string livePid = std::to_string(live);

  struct Case {
    std::string folder;
    bool kept;
  };
  (void)installationId();  // this machine's agent has its installation id
  const std::string digits = holderDigits();
  std::string otherBoot = digits;
  otherBoot[12] = otherBoot[12] == '9' ? '0' : static_cast<char>(otherBoot[12] + 1);
  std::string otherInstallation = digits;
  otherInstallation[2] = otherInstallation[2] == '9' ? '0' : static_cast<char>(otherInstallation[2] + 1);
  const std::string start = std::to_string(liveStart);
  const std::vector<Case> cases = {
      {"run-" + livePid + "-" + start + "-" + digits + "-0123456789abcdef", true},
      {"run-" + livePid + "-" + start + "-" + otherBoot + "-0123456789abcdef", false},  // an earlier boot's
      {"run-" + std::to_string(gone) + "-" + start + "-" + digits + "-0123456789abcdef", false},
      // Another installation's (a clone, a container sharing this folder):
      // nothing here tells, its age decides.
      {"run-" + std::to_string(gone) + "-" + start + "-" + otherInstallation + "-0123456789abcdef", true},
      {"run-" + livePid + "-" + std::to_string(liveStart) + "-0123456789abcdef", true},
      {"run-" + livePid + "-0123456789abcdef", true},  // an older name: its pid alone decides
      {"run-" + livePid + "-" + std::to_string(liveStart + 1) + "-0123456789abcdef", false},  // pid reused
      {"run-" + std::to_string(gone) + "-" + std::to_string(liveStart) + "-0123456789abcdef", false},
      {"run-" + std::to_string(gone) + "-0123456789abcdef", false},
  };
  const std::filesystem::path root = scratch() / "sql-staging";
  for (const Case& c : cases) std::filesystem::create_directories(root / c.folder / "inner");

  RunLogger log = RunLogger::open("sql-staging-test");
  {
    SqlStagingFolder own = SqlStagingFolder::create(root, log);
    // This run's own folder names its process with its start, installation and boot.
    EXPECT_EQ(own.path().filename().string().rfind(
                  "run-" + std::to_string(::getpid()) + "-" +
                      std::to_string(processStartTime(::getpid()).value_or(0)) + "-" + digits + "-",
                  0),
              0u)
        << own.path();
  }
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(root / c.folder), c.kept) << c.folder;
}

}  // namespace
}  // namespace corvane::testing
