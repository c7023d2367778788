// Options of the commands through the real executable: a value-taking
// option left without its value, and an option the command does not know,
// end the command with a usage error (exit 1) before anything changes: no
// restore is written, no set is stored, the database and the store are as
// they were. The same holds for every command of `corvane help`: an unknown
// option, an option without its value and an argument more than the command
// takes end it with the usage error before it runs.
#include <sstream>

#include "cli/command_grammar.h"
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

// The "<command> <verb>" of every entry of the usage text (the two words an
// entry's synopsis begins with; the second only when it is not an argument).
std::set<std::string> usageEntries() {
  std::set<std::string> out;
  std::istringstream lines(readFile(fs::path(CORVANE_CLI_TESTDATA) / "usage.txt"));
  std::string line;
  bool inCommands = false;
  while (std::getline(lines, line)) {
    if (line.rfind("Options:", 0) == 0) break;
    if (line.rfind("Account & Status:", 0) == 0) inCommands = true;
    if (!inCommands || line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ' || line[2] == '(') continue;
    std::istringstream words(line);
    std::string command, verb;
    words >> command >> verb;
    const bool isVerb = !verb.empty() && std::islower(static_cast<unsigned char>(verb[0])) &&
                        verb.find_first_of("<[\"") == std::string::npos;
    out.insert(isVerb ? command + " " + verb : command);
  }
  return out;
}

TEST_F(CommandOptionsTest, EveryCommandRefusesWhatItDoesNotTakeBeforeItRuns) {
  const std::vector<CommandGrammar>& grammar = commandGrammar();
  // The table covers every entry of `corvane help`.
  for (const std::string& entry : usageEntries()) {
    const bool covered = std::any_of(grammar.begin(), grammar.end(), [&](const CommandGrammar& g) {
      return (g.verb.empty() ? g.command : g.command + " " + g.verb) == entry;
    });
    EXPECT_TRUE(covered) << entry << " is in the usage text but not in the command grammar";
  }
  const std::string before = setsAndJobs();
  for (const CommandGrammar& g : grammar) {
    if (g.handlerReads) continue;  // their own cases are above
    std::vector<std::string> base{g.command};
    if (!g.verb.empty()) base.push_back(g.verb);
    const std::size_t arguments = g.maxArguments == CommandGrammar::kAnyNumber ? 1 : g.maxArguments;
    for (std::size_t i = 0; i < arguments; ++i) base.push_back("arg" + std::to_string(i));
    struct Case {
      std::vector<std::string> args;
      std::string error;
    };
    std::vector<Case> cases{{base, "Unknown option --bogus"}};
    cases.front().args.push_back("--bogus");
    if (g.maxArguments != CommandGrammar::kAnyNumber) {
      // A word after a command that has verbs, in place of one, is refused
      // by the command itself, naming its verbs.
      const bool hasVerbs = std::any_of(grammar.begin(), grammar.end(), [&](const CommandGrammar& other) {
        return other.command == g.command && !other.verb.empty();
      });
      cases.push_back({base, g.verb.empty() && hasVerbs ? "" : "Unexpected argument stray"});
      cases.back().args.push_back("stray");
    }
    for (const OptionSpec& option : g.options) {
      if (!option.takesValue) continue;
      cases.push_back({base, "Option " + option.name + " needs a value"});
      cases.back().args.push_back(option.name);
    }
    for (const Case& c : cases) {
      std::string line;
      for (const std::string& a : c.args) line += a + " ";
      SCOPED_TRACE(line);
      const CliRun run = cli(c.args);
      EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
      if (!c.error.empty()) EXPECT_NE(run.out.find(c.error + ". Usage: corvane "), std::string::npos) << run.out;
    }
  }
  // Nothing ran: no set, no job, no setting changed.
  EXPECT_EQ(setsAndJobs(), before);
  EXPECT_EQ(cli({"config", "get", "theme"}).out.find("arg1"), std::string::npos);
}

}  // namespace
}  // namespace corvane::clitest
