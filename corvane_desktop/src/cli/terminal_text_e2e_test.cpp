// Names from the disk and the user reach the terminal made visible, through
// the real executable: a file name holding ESC, BEL and C1 controls (a screen
// clear, a clipboard write, a line erase) is shown as escapes in the
// backup's skip line and in the restore's failure lines, and a set name the
// same in every command that prints it, on standard output and standard
// error alike.

#include <gtest/gtest.h>

#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

class TerminalTextE2eTest : public CliTest {};

TEST_F(TerminalTextE2eTest, CraftedFileAndSetNamesShowNoRawControls) {
  const fs::path src = folder("Source");
  writeFile(src / "plain.txt", "plain\n");
  // Refused by the store (a backslash cannot be restored under Windows): a skip line.
  writeFile(src / "skip\x1b]52;c;ZXZpbA==\x07\x1b[2K\\.txt", "skipped\n");
  // Stored, then failing to restore.
  const std::string escName = "esc\x1b[2J\x07.txt";
  const std::string c1Name = "c1\xc2\x9b" "2J\xc2\x9d" "0;owned.txt";
  writeFile(src / escName, "stored\n");
  writeFile(src / c1Name, "stored\n");
  const std::string setName = "Docs\x1b[2J\x07";
  const fs::path store = folder("store");
  CliRun run = cli({"sets", "create", "file", setName, "--source", src.string(), "--local-path", store.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  std::vector<CliRun> runs;
  runs.push_back(cli({"backup", "start", setName}));
  EXPECT_NE(runs.back().out.find("skip\\x1b]52;c;ZXZpbA==\\x07\\x1b[2K\\.txt"), std::string::npos) << runs.back().out;
  runs.push_back(cli({"sets", "list"}));
  EXPECT_NE(runs.back().out.find("Docs\\x1b[2J\\x07"), std::string::npos) << runs.back().out;
  runs.push_back(cli({"restore", "list", setName}));
  // The files' places in the output are taken by folders: their restores fail, naming them.
  const fs::path out = scratch() / "restored";
  fs::create_directories(out / "Source" / c1Name / "in-the-way");
  fs::create_directories(out / "Source" / escName / "in-the-way");
  runs.push_back(cli({"restore", "run", setName, "--output", out.string()}));
  EXPECT_NE(runs.back().out.find("c1\\u009b2J\\u009d0;owned.txt"), std::string::npos) << runs.back().out;
  EXPECT_NE(runs.back().out.find("esc\\x1b[2J\\x07.txt"), std::string::npos) << runs.back().out;
  for (const CliRun& r : runs) {
    EXPECT_FALSE(hasRawTerminalControl(r.out, true)) << r.out;
    EXPECT_FALSE(hasRawTerminalControl(r.err, true)) << r.err;
  }
  EXPECT_EQ(readFile(out / "Source" / "plain.txt"), "plain\n");
}

}  // namespace
}  // namespace corvane::clitest
