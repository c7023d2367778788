// The frame of the command-line tool: "--json" anywhere, the dispatch of
// unknown and case-different commands, the guard's exception texts, the
// usage text against its golden file, and the byte-count format.
#include "cli/cli_output.h"
#include "common/errors.h"
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

std::string golden() { return readFile(fs::path(CORVANE_CLI_TESTDATA) / "usage.txt"); }

class CliFrameTest : public CliTest {};

TEST_F(CliFrameTest, UsageTextMatchesTheGoldenFileInBothModes) {
  const std::string usage = golden();
  ASSERT_FALSE(usage.empty());
  for (const auto& args : std::vector<std::vector<std::string>>{{"help"}, {"--help"}, {"-h"}, {"help", "--json"}}) {
    CliRun run = cli(args);
    EXPECT_EQ(run.exitCode, 0) << args[0];
    EXPECT_EQ(run.out, usage) << args[0];
  }
  // No command at all, or only "--json": the usage text and exit 1.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--json"}, {"--json", "--json"}}) {
    CliRun run = cli(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, usage);
  }
}

// The help names every command once, as it is typed.
TEST_F(CliFrameTest, UsageListsEveryCommandOnceAsItIsTyped) {
  const std::string usage = golden();
  std::map<std::string, int> synopses;
  for (const std::string& line : lines(usage)) {
    // An entry: two blanks, then the synopsis up to two blanks in a row.
    if (line.size() < 3 || line.rfind("  ", 0) != 0 || line[2] == ' ' || line[2] == '(') continue;
    const std::string synopsis = line.substr(2, line.find("  ", 2) - 2);
    if (synopsis.rfind("corvane ", 0) == 0) continue;  // an example
    ++synopses[synopsis];
  }
  for (const auto& [synopsis, count] : synopses) EXPECT_EQ(count, 1) << synopsis;
  for (const char* typed : {"restore list <name>", "restore run <name> --output <dir> [--version <ts-ms>]",
                            "sets bandwidth <name> <kbps|off>", "sets delete <name>", "--service", "--tray-only"}) {
    EXPECT_EQ(synopses.count(typed), 1u) << typed;
  }
  EXPECT_EQ(usage.find("restore <path>"), std::string::npos);
}

// "--help" after any command or mode prints that command's usage, exits 0
// and runs nothing: no set is created, no runner starts.
TEST_F(CliFrameTest, HelpAfterAnyCommandOrModePrintsItsUsageAndRunsNothing) {
  const fs::path src = folder("src"), store = scratch() / "store";
  struct Case {
    std::vector<std::string> args;
    std::string shows;  // a line of the usage it prints
  };
  const std::vector<Case> cases = {
      {{"restore", "--help"}, "  restore list <name>     List the restore points of a set"},
      {{"restore", "run", "Docs", "--output", (scratch() / "out").string(), "-h"}, "  restore run <name>"},
      {{"backup", "start", "Docs", "--help"}, "  backup start <name>"},
      {{"sets", "create", "file", "X", "--source", src.string(), "--local-path", store.string(), "--help"},
       "  sets create file <name>"},
      {{"--service", "--help"}, "  --service               Run the background runner"},
      {{"--help", "--service"}, "Usage: corvane <command> [options]"},
      {{"--tray-only", "--help"}, "  --tray-only             Start the window hidden in the tray"},
      {{"frobnicate", "--help"}, "Usage: corvane <command> [options]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const CliRun run = cli(c.args);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(c.shows), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("error:"), std::string::npos) << run.out;
  }
  EXPECT_TRUE(db().getBackupSets().empty());
  EXPECT_FALSE(fs::exists(store));
  EXPECT_FALSE(fs::exists(scratch() / "out"));
}

TEST_F(CliFrameTest, JsonSwitchWorksAnywhereAndAnyNumberOfTimes) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--json", "status"}, {"status", "--json"}, {"status", "--json", "--json"}}) {
    CliRun run = cli(args);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    Json status = parseJson(run.out);
    EXPECT_EQ(status["status"], "unprotected");
    EXPECT_TRUE(status["last_backup"].is_null());
    EXPECT_EQ(status["backup_sets"], 0);
    // Indented by two blanks per level, one member per line.
    EXPECT_NE(run.out.find("\n  \"status\": \"unprotected\",\n"), std::string::npos) << run.out;
  }
}

TEST_F(CliFrameTest, UnknownCommandsPrintTheErrorThenTheUsage) {
  CliRun run = cli({"Status"});  // command names are case-sensitive
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: Unknown command: Status\n" + golden());

  run = cli({"frobnicate", "--json"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "{\n  \"error\": \"Unknown command: frobnicate\"\n}\n" + golden());
}

TEST_F(CliFrameTest, GuardPrintsTheExceptionTextForStateAndArgumentErrors) {
  // A state error from a handler.
  CliRun run = cli({"sets", "email", "nothing-here", "on"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: Bad state: not-found\n");

  // An argument error from the destination factory: a network destination
  // without its share path, which only an edited database row can hold.
  db().saveBackupSet(BackupSet({.id = "1",
                                .name = "Share",
                                .includePaths = {scratch().string()},
                                .destinations = {DestinationConfig(BackupDestination::networkPc)}}));
  run = cli({"backup", "start", "share", "--json"});
  EXPECT_EQ(run.exitCode, 1);
  // JSON mode: standard output is the one JSON document, the run's lines go
  // to standard error.
  EXPECT_EQ(run.out, "{\n  \"error\": \"Invalid argument(s): Network PC destination requires a share path\"\n}\n");
  EXPECT_NE(run.err.find("Starting backup: Share\n"), std::string::npos) << run.err;
}

TEST(CliOutput, ExceptionTextsFollowTheirTypes) {
  EXPECT_EQ(exceptionText(StateError("x")), "Bad state: x");
  EXPECT_EQ(exceptionText(InvalidArgumentError("bad")), "Invalid argument(s): bad");
  EXPECT_EQ(exceptionText(InvalidArgumentError("key", "expected text", "number")),
            "Invalid argument (key): expected text: number");
  EXPECT_EQ(exceptionText(IntegrityError("m")), "IntegrityError: m");
  EXPECT_EQ(exceptionText(std::runtime_error("plain")), "plain");
}

TEST(CliOutput, FormatBytesFollowsTheUnitsAndDecimals) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {-5, "0 B"},       {0, "0 B"},          {50, "50.0 B"},           {99, "99.0 B"},
      {150, "150 B"},    {1023, "1023 B"},    {1024, "1.0 KB"},         {1536, "1.5 KB"},
      {1048576, "1.0 MB"}, {104857600, "100 MB"}, {1125899906842624LL, "1024 TB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatBytes(bytes), text) << bytes;
}

TEST(CliOutput, PaddingCountsCharactersNotBytes) {
  EXPECT_EQ(padRight("é", 3), "é  ");
  EXPECT_EQ(padRight("toolong", 3), "toolong");
  EXPECT_EQ(cutTo("ééé", 2), "éé");
  // A cell is one line: a name's line feed and bidi override show as escapes.
  EXPECT_EQ(padRight("a\nb", 8), "a\\x0ab  ");
  EXPECT_EQ(cutTo("a\n\xe2\x80\xae", 20), "a\\x0a\\u202e");
  EXPECT_EQ(plainText(Json::parse(R"({"a":[1,"b",null],"c":true})")), "{a: [1, b, null], c: true}");
}

}  // namespace
}  // namespace corvane::clitest
