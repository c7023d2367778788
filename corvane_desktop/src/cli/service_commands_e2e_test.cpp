// The background-task verbs and the service self-test through the real
// executable, with the task-registry stand-ins (tasksim) on the search path:
// install-service creates the task and /run starts a real `--service`
// runner with the system account's environment.
#include <signal.h>

#include "cli/cli_test_support.h"
#include "testing/sim_host.h"

namespace corvane::clitest {
namespace {

class ServiceCommandsTest : public winsim::SimHost {
 protected:
  std::vector<Program> programs() const override {
    return {{buildBinary("tasksim"), {}, {"schtasks", "sc.exe", "tasklist", "powershell", "powershell.exe"}}};
  }
  void TearDown() override {
    // Only the runners this test's registry started.
    for (const Json& p : processes()) ::kill(static_cast<pid_t>(p["pid"].get<long>()), SIGKILL);
    SimHost::TearDown();
  }

  CliRun run(const std::vector<std::string>& args) {
    corvane::ProcessResult r = runChild(buildBinary("corvane_desktop"), args);
    return CliRun{r.exitCode, r.out, r.err};
  }
  Json processes() {
    corvane::ProcessResult r = runChild(buildBinary("tasksim"), {"processes"});
    return r.exitCode == 0 ? Json::parse(r.out) : Json::array();
  }
  Json status() { return Json::parse(run({"service-status", "--json"}).out); }
  Json tasks() { return Json::parse(readFile(root() / "tasks.json")); }
};

TEST_F(ServiceCommandsTest, FailuresReachTheMessageAndTheExitCode) {
  setKnob("schtasks_create_fail", {{"exit", 5}, {"text", "ERROR: Access is denied."}}, 1);
  CliRun r = run({"install-service"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Installing Corvane Windows Service...\nschtasks /create failed (exit 5):\nERROR: Access is denied.\r\n\n\n");

  setKnob("schtasks_run_fail", {{"exit", 1}, {"text", "ERROR: The task is disabled."}}, 2);
  r = run({"install-service"});
  EXPECT_EQ(r.exitCode, 0);  // a warning is a success
  EXPECT_NE(r.out.find("Task installed but failed to start."), std::string::npos) << r.out;
  r = run({"start-service", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.rfind("Failed to start: ERROR: The task is disabled.", 0), 0u) << r.out;
  EXPECT_EQ(status()["state"], "stopped");

  // Without the task tool, the probe says so and start-service fails through the frame.
  fs::remove(root() / "bin" / "schtasks");
  const Json s = status();
  EXPECT_EQ(s["state"], "error");
  EXPECT_EQ(s["label"], "Error");
  EXPECT_EQ(s["message"].get<std::string>().rfind("Failed to query task: ", 0), 0u);
  r = run({"start-service"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.rfind("error: ", 0), 0u) << r.out;
  EXPECT_EQ(run({"service-status"}).exitCode, 0);
}

}  // namespace
}  // namespace corvane::clitest
