// A backup killed half-way (here while its pack is held back by an upload
// limit of 1 kbps) leaves temporaries and a lock behind; the next run of the
// set takes the dead process's leftovers for what they are at once: it
// neither waits for them nor leaves them, and the store reads sound.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "cli/store_check_test_fixture.h"
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

std::vector<std::string> temporariesBelow(const fs::path& root) {
  std::vector<std::string> found;
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos || name.ends_with(".spool")) found.push_back(entry.path().string());
  }
  return found;
}

class BackupCrashE2eTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (const char* tmp = std::getenv("TMPDIR")) savedTmpdir_ = tmp;
  }
  // The test points TMPDIR at a folder of its scratch machine; the tests
  // after it in this process get the old value back, not a deleted folder.
  void TearDown() override {
    if (savedTmpdir_) {
      ::setenv("TMPDIR", savedTmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    CliTest::TearDown();
  }

 private:
  std::optional<std::string> savedTmpdir_;
};

TEST_F(BackupCrashE2eTest, ARunAfterAKilledBackupLeavesNoTemporariesAndDoesNotWait) {
  const fs::path src = folder("Source");
  for (int i = 0; i < 8; ++i) writeFile(src / ("f" + std::to_string(i) + ".txt"), std::string(3000 + i, 'a' + i));
  const fs::path store = folder("store");
  ASSERT_EQ(cli({"sets", "create", "file", "Docs", "--source", src.string(), "--local-path", store.string()}).exitCode,
            0);
  ASSERT_EQ(cli({"sets", "bandwidth", "Docs", "1"}).exitCode, 0);

  // Spools go to this test's own temporary folder, where they can be seen.
  const fs::path tmp = folder("tmp");
  ::setenv("TMPDIR", tmp.c_str(), 1);

  // The backup process itself, killed once its pack is on its way.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int sink = ::open((scratch() / "killed.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(sink, 1);
    ::dup2(sink, 2);
    const std::string program = executable().string();
    std::vector<std::string> argv{program, "backup", "start", "Docs"};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The pack's own temporary (not the lock's, written first).
  const fs::path packs = store / "users" / "local-user" / "sets" / db().getBackupSets().front().id() / "packs";
  while (temporariesBelow(packs).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(temporariesBelow(packs).empty()) << "the backup never began to store its pack";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);

  ASSERT_EQ(cli({"sets", "bandwidth", "Docs", "off"}).exitCode, 0);
  const auto started = std::chrono::steady_clock::now();
  CliRun run = cli({"backup", "start", "Docs"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << "waited for a dead holder";
  EXPECT_EQ(run.out.find("Waiting"), std::string::npos) << run.out;

  EXPECT_EQ(temporariesBelow(store), std::vector<std::string>{});
  EXPECT_EQ(temporariesBelow(tmp), std::vector<std::string>{});
  EXPECT_EQ(checkFolderStore(store, "local-user", db().getBackupSets().front().id()), std::vector<std::string>{});

  const fs::path out = scratch() / "restored";
  run = cli({"restore", "run", "Docs", "--output", out.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    EXPECT_EQ(readFile(out / "Source" / name), readFile(src / name)) << name;
  }
}

}  // namespace
}  // namespace corvane::clitest
