// `sets create` run by many processes at once: one name makes one set, and
// sets of different names created in the same millisecond keep their rows.
#include <sys/wait.h>

#include <set>

#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

class SetsCreateE2eTest : public CliTest {
 protected:
  // Starts every command at once (each in a child that runs the real
  // executable) and returns their exit codes.
  std::vector<int> runTogether(const std::vector<std::vector<std::string>>& commands) {
    std::vector<pid_t> children;
    for (const auto& args : commands) {
      const pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("fork failed");
      if (pid == 0) {
        // Each child keeps its captured output in a folder of its own.
        const fs::path own = scratch() / ("child-" + std::to_string(::getpid()));
        fs::create_directories(own);
        const CliRun run = runProgram(executable(), args, own);
        ::_exit(run.exitCode);
      }
      children.push_back(pid);
    }
    std::vector<int> codes;
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return codes;
  }
};

TEST_F(SetsCreateE2eTest, ConcurrentCreatesOfOneNameMakeOneSet) {
  const std::string src = folder("src").string(), store = folder("store").string();
  // The database exists before the children race to write it.
  ASSERT_TRUE(db().getBackupSets().empty());
  std::vector<std::vector<std::string>> commands;
  for (int i = 0; i < 12; ++i) {
    // Every fourth command uses the name in another case: still one name.
    commands.push_back({"sets", "create", "file", i % 4 == 3 ? "DUP" : "dup", "--source", src, "--local-path", store});
  }
  for (int i = 0; i < 6; ++i) {
    commands.push_back({"sets", "create", "file", "other-" + std::to_string(i), "--source", src, "--local-path", store});
  }
  const std::vector<int> codes = runTogether(commands);

  int created = 0, refused = 0;
  for (std::size_t i = 0; i < 12; ++i) {
    if (codes[i] == 0) ++created;
    if (codes[i] == 1) ++refused;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(refused, 11);
  for (std::size_t i = 12; i < codes.size(); ++i) EXPECT_EQ(codes[i], 0) << "other-" << (i - 12);

  const std::vector<BackupSet> sets = db().getBackupSets();
  EXPECT_EQ(sets.size(), 7u);
  std::set<std::string> ids;
  int named = 0;
  for (const BackupSet& set : sets) {
    ids.insert(set.id());
    if (set.name() == "dup" || set.name() == "DUP") ++named;
  }
  EXPECT_EQ(named, 1);
  EXPECT_EQ(ids.size(), sets.size()) << "two sets share an id";

  // The one set is usable: the commands that refuse ambiguous names accept it.
  CliRun run = cli({"sets", "delete", "dup"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
}

}  // namespace
}  // namespace corvane::clitest
