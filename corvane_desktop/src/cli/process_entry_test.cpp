// The process entry's choice of mode, seen from outside: the executable run
// with each argument list of the mode table.
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

class ProcessEntryTest : public CliTest {};

TEST_F(ProcessEntryTest, ArgumentsChooseTheMode) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string inOut;  // expected in standard output ("" = nothing checked)
    std::string inErr;  // expected in standard error
    bool noDisplay = false;  // run without a display (the window cannot open)
  };
  const std::vector<Case> cases = {
      {{}, 1, "", "corvane: no display to show the window on", true},
      {{"--tray-only"}, 1, "", "corvane: no display to show the window on", true},
      {{"--tray-only", "status"}, 1, "error: Unknown command: --tray-only", ""},
      {{"status", "--tray-only"}, 0, "Corvane — Agent Status", ""},
      {{"version"}, 0, "Corvane Desktop Agent v1.27.3", ""},
      {{"bogus"}, 1, "error: Unknown command: bogus", ""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    std::map<std::string, std::string> env;
    if (c.noDisplay) env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
    CliRun run = cli(c.args, "", env);
    EXPECT_EQ(run.exitCode, c.exitCode) << label << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find(c.inOut), std::string::npos) << label << "\n" << run.out;
    EXPECT_NE(run.err.find(c.inErr), std::string::npos) << label << "\n" << run.err;
    if (c.exitCode != 0 && !c.inErr.empty()) {
      EXPECT_EQ(run.out, "") << label;
    }
  }
}

TEST_F(ProcessEntryTest, TheCorvaneLinkRunsTheSameExecutable) {
  const fs::path link = executable().parent_path() / "corvane";
  ASSERT_TRUE(fs::is_symlink(link)) << link;
  CliRun run = runProgram(link, {"version", "--json"}, scratch());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(parseJson(run.out), Json({{"version", "v1.27.3"}}));
}

}  // namespace
}  // namespace corvane::clitest
