// Each power action runs its one command, through the task-registry
// stand-in that plays shutdown.exe and rundll32.exe and only journals them.
#include "services/host_actions/power_actions.h"

#include <gtest/gtest.h>

#include "testing/sim_host.h"
#include "winhost/windows_tools.h"

namespace corvane {
namespace {

// Puts one built binary, tasksim, under the paths of both tools, so the service runs its real
// commands while the test reads them back from the journal.
class PowerActionsTest : public winsim::SimHost {
 protected:
  std::vector<Program> programs() const override {
    return {{buildBinary("tasksim"), {windows_tools::kShutdown, windows_tools::kRundll32}, {}}};
  }
};

TEST_F(PowerActionsTest, EachActionJournalsItsOneCommand) {
  RealProcessRunner processes;
  std::vector<std::string> lines;
  SystemPowerActionsService power(processes, [&](const std::string& l) { lines.push_back(l); });

  power.execute(PowerAction::none);
  EXPECT_TRUE(journal().empty());

  struct Case {
    PowerAction action;
    const char* tool;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {PowerAction::logoff, "shutdown", {"/l"}},
      {PowerAction::restart, "shutdown", {"/r", "/t", "5"}},
      {PowerAction::shutdown, "shutdown", {"/s", "/t", "5"}},
      {PowerAction::standby, "rundll32", {"powrprof.dll,SetSuspendState", "0,1,0"}},
      {PowerAction::hibernate, "shutdown", {"/h"}},
  };
  for (const Case& c : cases) {
    // The journal keeps growing over the cases, so each case is measured against the size it
    // started from: one command must add exactly one entry.
    const std::size_t before = journal().size();
    power.execute(c.action);
    const auto after = journal();
    ASSERT_EQ(after.size(), before + 1) << powerActionText(c.action);
    const winsim::Json& line = after.back();
    EXPECT_EQ(line["tool"], c.tool) << powerActionText(c.action);
    std::vector<std::string> argv = line["argv"].get<std::vector<std::string>>();
    // The first element of argv is the program itself and is skipped; for restart the rest is
    // "/r", "/t", "5".
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), c.args) << powerActionText(c.action);
    // An entry without this key counts as false, so only one that is marked true fails here.
    EXPECT_FALSE(line.value("unrecognised", false));
  }
  // A debug line is written only when a command could not be run, and here every one started.
  EXPECT_TRUE(lines.empty());
}

TEST_F(PowerActionsTest, AMissingToolIsOneLineAndNoFailure) {
  // With the tool gone the start fails. execute must still return normally, since an exception
  // would fail this test.
  removeTool(windows_tools::kShutdown);
  RealProcessRunner processes;
  std::vector<std::string> lines;
  SystemPowerActionsService power(processes, [&](const std::string& l) { lines.push_back(l); });
  power.execute(PowerAction::shutdown);
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 is a prefix check; the error text that follows the prefix is not
  // compared.
  EXPECT_EQ(lines[0].rfind("PowerActions: PowerAction.shutdown failed: ", 0), 0u) << lines[0];
  EXPECT_TRUE(journal().empty());
}

}  // namespace
}  // namespace corvane
