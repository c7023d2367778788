// Two `backup start` of one set, run by two processes as on two machines
// (each with its own database) that start in the same millisecond (the
// run's start pinned through its test seam) and write to one destination:
// neither
// replaces the other's pack, index or manifest, both succeed, and every
// restore point restores byte for byte; the store reads sound to an
// independent reader.
#include <sys/wait.h>

#include <random>

#include "cli/store_check_test_fixture.h"
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

class BackupConcurrencyE2eTest : public CliTest {
 protected:
  // Runs every command at once, each in its own child process with the
  // environment given beside it; returns each one's run.
  std::vector<CliRun> runTogether(
      const std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>& commands) {
    std::vector<pid_t> children;
    std::vector<fs::path> results;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const fs::path own = scratch() / ("together-" + std::to_string(++launches_));
      fs::create_directories(own);
      results.push_back(own);
      const pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("fork failed");
      if (pid == 0) {
        const CliRun run = runProgram(executable(), commands[i].first, own, "", commands[i].second);
        writeFile(own / "exit", std::to_string(run.exitCode));
        writeFile(own / "out", run.out + run.err);
        ::_exit(0);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    std::vector<CliRun> runs;
    for (const fs::path& own : results) {
      CliRun run;
      run.exitCode = std::stoi(readFile(own / "exit"));
      run.out = readFile(own / "out");
      runs.push_back(run);
    }
    return runs;
  }

  int launches_ = 0;
};

TEST_F(BackupConcurrencyE2eTest, TwoRunsStartedInOneMillisecondBothRestore) {
  const fs::path src = folder("Source");
  const fs::path store = folder("store");
  std::mt19937 rng(11);
  auto refill = [&](int round) {
    // Thirty files of a few KiB each, most of them new in every round.
    for (int i = 0; i < 30; ++i) {
      std::string content(2048 + static_cast<std::size_t>(rng() % 4096), '\0');
      for (char& c : content) c = static_cast<char>(rng());
      writeFile(src / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".bin"),
                i % 5 == 0 ? "kept " + std::to_string(i) : content + std::to_string(round));
    }
  };
  ASSERT_EQ(cli({"sets", "create", "file", "Docs", "--source", src.string(), "--local-path", store.string()}).exitCode,
            0);
  // A second machine: its own database holding the same set, writing to the
  // same destination (a run lease in one machine's database does not reach
  // the other, so the store itself must keep the runs apart).
  const fs::path otherMachine = scratch() / "machine-b" / "programdata";
  fs::create_directories(otherMachine.parent_path());
  fs::copy(scratch() / "programdata", otherMachine, fs::copy_options::recursive);

  // Round 2 is pinned one millisecond after round 1: the names round 1
  // moved to are taken already and must be skipped as well.
  std::vector<FileMap> trees;
  const std::int64_t pinned = 1767300000000;
  for (int round = 0; round < 2; ++round) {
    refill(round);
    trees.push_back(filesBelow(src));
    const std::string start = std::to_string(pinned + round);
    const auto runs = runTogether({{{"backup", "start", "Docs"}, {{"CORVANE_TEST_RUN_START_MS", start}}},
                                   {{"backup", "start", "Docs"},
                                    {{"CORVANE_TEST_RUN_START_MS", start}, {"PROGRAMDATA", otherMachine.string()}}}});
    for (const CliRun& run : runs) EXPECT_EQ(run.exitCode, 0) << run.out;
  }

  EXPECT_EQ(checkFolderStore(store, "local-user", db().getBackupSets().front().id()), std::vector<std::string>{});

  CliRun run = cli({"restore", "list", "Docs", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const Json listing = parseJson(run.out);
  ASSERT_EQ(listing["manifests"].size(), 4u) << run.out;
  std::set<std::string> keys;
  for (const Json& point : listing["manifests"]) keys.insert(point["key"].get<std::string>());
  EXPECT_EQ(keys.size(), 4u) << "two runs wrote one manifest";

  // Every restore point gives the tree of its round; the manifests name
  // which round by their file contents.
  int restored = 0;
  for (const Json& point : listing["manifests"]) {
    const std::string version = std::to_string(point["version_ts"].get<std::int64_t>());
    const fs::path out = scratch() / ("restored-" + std::to_string(restored++));
    run = cli({"restore", "run", "Docs", "--output", out.string(), "--version", version});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const FileMap got = filesBelow(out / "Source");
    EXPECT_TRUE(got == trees[0] || got == trees[1]) << "restore point " << point["key"] << " restored other bytes";
  }
}

}  // namespace
}  // namespace corvane::clitest
