// Options of the commands through the real executable: a value-taking
// option left without its value, and an option the command does not know,
// end the command with a usage error (exit 1) before anything changes: no
// restore is written, no set is stored, the database and the store are as
// they were.
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

class CommandOptionsTest : public CliTest {
 protected:
  // Every file below `root` with its size: what a command must not change.
  static std::map<std::string, std::uintmax_t> listing(const fs::path& root) {
    std::map<std::string, std::uintmax_t> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? e.file_size() : 0;
    return out;
  }
  std::string setsAndJobs() {
    std::string text;
    for (const BackupSet& s : db().getBackupSets()) text += s.toJson().dump() + "\n";
    for (const BackupJob& j : db().getBackupJobs(100)) text += j.toJson().dump() + "\n";
    return text;
  }
};

TEST_F(CommandOptionsTest, AMissingValueOrAnUnknownOptionIsAUsageErrorThatChangesNothing) {
  const fs::path src = folder("Source");
  writeFile(src / "a.txt", "alpha\n");
  const fs::path store = folder("store");
  ASSERT_EQ(cli({"sets", "create", "file", "Docs", "--source", src.string(), "--local-path", store.string()}).exitCode,
            0);
  ASSERT_EQ(cli({"backup", "start", "Docs"}).exitCode, 0);

  const std::string out = (scratch() / "restored").string();
  const std::string newStore = (scratch() / "store2").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"restore", "run", "Docs", "--output", out, "--pitr"}, "Option --pitr needs a value"},
      {{"restore", "run", "Docs", "--output", out, "--version"}, "Option --version needs a value"},
      {{"restore", "run", "Docs", "--output"}, "Option --output needs a value"},
      {{"restore", "run", "Docs", "--replace", "--pitr", "--output", out}, "Option --pitr needs a value"},
      {{"restore", "run", "Docs", "--output", out, "--relpace"}, "Unknown option --relpace"},
      {{"restore", "run", "Docs", "stray", "--output", out}, "Unexpected argument stray"},
      {{"restore", "list", "Docs", "--verbose"}, "Unknown option --verbose"},
      {{"sets", "create", "file", "New", "--source", src.string(), "--local-path"},
       "Option --local-path needs a value"},
      {{"sets", "create", "file", "New", "--source", src.string(), "--local-path", newStore, "--dset", "s3"},
       "Unknown option --dset"},
      {{"hyperv", "cleanup-checkpoints", "--lst"}, "Unknown option --lst"},
  };
  const std::string before = setsAndJobs();
  const auto storeBefore = listing(store);
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    for (const bool json : {false, true}) {
      std::vector<std::string> args = c.args;
      if (json) args.push_back("--json");
      const CliRun run = cli(args);
      EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
      EXPECT_NE(run.out.find(c.error + ". Usage: corvane "), std::string::npos) << run.out;
      if (json) {
        const Json error = parseJson(run.out);
        EXPECT_NE(error.value("error", "").find(c.error), std::string::npos) << run.out;
      }
      EXPECT_FALSE(fs::exists(out)) << run.out;
      EXPECT_FALSE(fs::exists(newStore));
      EXPECT_EQ(setsAndJobs(), before);
      EXPECT_EQ(listing(store), storeBefore);
    }
  }
}

}  // namespace
}  // namespace corvane::clitest
