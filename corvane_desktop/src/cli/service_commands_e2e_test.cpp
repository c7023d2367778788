// The background-task verbs and the service self-test through the real
// executable, with the task-registry stand-ins (tasksim) on the search path:
// install-service creates the task and /run starts a real `--service`
// runner with the system account's environment.
#include <signal.h>

#include "testing/sim_host.h"
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

// Each command runs as a child process of its own, and the simulated registry keeps its state
// under root() between them. A test is therefore a sequence in which each command sees what the
// earlier ones left behind.
class ServiceCommandsTest : public winsim::SimHost {
 protected:
  // One tasksim binary answers under all five tool names.
  std::vector<Program> programs() const override {
    return {{buildBinary("tasksim"), {}, {"schtasks", "sc.exe", "tasklist", "powershell", "powershell.exe"}}};
  }
  // Runners are separate processes that outlive the command that started them, so they are ended
  // here. The base teardown comes last because processes() still needs the simulated host to list
  // them.
  void TearDown() override {
    // Only the runners this test's registry started.
    for (const Json& p : processes()) ::kill(static_cast<pid_t>(p["pid"].get<long>()), SIGKILL);
    SimHost::TearDown();
  }

  CliRun run(const std::vector<std::string>& args) {
    corvane::ProcessResult r = runChild(buildBinary("corvane_desktop"), args);
    return CliRun{r.exitCode, r.out, r.err};
  }
  // A listing that fails counts as no processes, which keeps the teardown loop from parsing output
  // that is not JSON.
  Json processes() {
    corvane::ProcessResult r = runChild(buildBinary("tasksim"), {"processes"});
    return r.exitCode == 0 ? Json::parse(r.out) : Json::array();
  }
  // Parsing throws when the output is not one JSON document, which fails the test by itself.
  Json status() { return Json::parse(run({"service-status", "--json"}).out); }
  // Reads the registry's own file, so the checks do not rely on what the product says about the
  // task.
  Json tasks() { return Json::parse(readFile(root() / "tasks.json")); }
};

// Follows one task through its whole life; each block starts from the state the previous one left,
// so the order cannot be changed.
TEST_F(ServiceCommandsTest, InstallRunsTheRunnerStopEndsItUninstallRemovesTheTask) {
  CliRun r = run({"service-status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Service:    CorvaneService\nInstalled:  No\nState:      Not installed\n");

  r = run({"install-service"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Installing Corvane Windows Service...\nService installed and started. Will auto-start at every boot.\n");
  // The program path is in quotes, so a blank in it would not split it, and --service stays
  // outside as an argument.
  EXPECT_EQ(tasks()["tasks"]["CorvaneService"]["tr"], "\"" + buildBinary("corvane_desktop") + "\" --service");
  EXPECT_EQ(tasks()["tasks"]["CorvaneService"]["ru"], "SYSTEM");

  // Comparing the whole object also proves that there is no "message" key.
  EXPECT_EQ(status(), Json({{"installed", true}, {"state", "running"}, {"label", "Running"}}));
  const Json runners = processes();
  // Exactly one runner: the install started it, and did not start it twice.
  ASSERT_EQ(runners.size(), 1u);

  // A query refused to an ordinary user still reports the task by its process.
  setKnob("schtasks_query_denied", Json::object(), 1);
  EXPECT_EQ(status()["state"], "running");

  r = run({"stop-service", "--json"});
  EXPECT_EQ(r.exitCode, 0);
  // The verb prints its message as plain text even with --json; only service-status has a JSON
  // form.
  EXPECT_EQ(r.out, "Service stopped.\n");
  EXPECT_EQ(status(), Json({{"installed", true}, {"state", "stopped"}, {"label", "Stopped"}}));
  EXPECT_TRUE(processes().empty());

  // The same refusal with no runner alive: the task must still read as installed, and as stopped.
  setKnob("schtasks_query_denied", Json::object(), 1);
  r = run({"service-status"});
  EXPECT_EQ(r.out, "Service:    CorvaneService\nInstalled:  Yes\nState:      Stopped\n");

  r = run({"start-service"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Service started.\n");
  EXPECT_EQ(status()["state"], "running");

  r = run({"uninstall-service"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Uninstalling Corvane Windows Service...\nService uninstalled successfully.\n");
  EXPECT_EQ(status(), Json({{"installed", false}, {"state", "not_installed"}, {"label", "Not installed"}}));
  EXPECT_TRUE(processes().empty());
  // Uninstalling again finds no task and says so instead of repeating the success message.
  r = run({"uninstall-service"});
  EXPECT_EQ(r.out, "Uninstalling Corvane Windows Service...\nService was not installed.\n");
}

// Makes the task tool fail at creation, then at starting, then removes it, and checks how each
// failure shows in the output and the exit code.
TEST_F(ServiceCommandsTest, FailuresReachTheMessageAndTheExitCode) {
  setKnob("schtasks_create_fail", {{"exit", 5}, {"text", "ERROR: Access is denied."}}, 1);
  CliRun r = run({"install-service"});
  EXPECT_EQ(r.exitCode, 1);
  // The tool's own line ending, carriage return included, is kept in the message; the last line
  // feed is the one printResult adds.
  EXPECT_EQ(r.out, "Installing Corvane Windows Service...\nschtasks /create failed (exit 5):\nERROR: Access is denied.\r\n\n\n");

  // Two failures are prepared: one for the start that belongs to the install, one for the
  // start-service after it.
  setKnob("schtasks_run_fail", {{"exit", 1}, {"text", "ERROR: The task is disabled."}}, 2);
  r = run({"install-service"});
  EXPECT_EQ(r.exitCode, 0);  // a warning is a success
  EXPECT_NE(r.out.find("Task installed but failed to start."), std::string::npos) << r.out;
  r = run({"start-service", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  // rfind with position 0 compared to 0 tests for a prefix, so the text after it is left open.
  EXPECT_EQ(r.out.rfind("Failed to start: ERROR: The task is disabled.", 0), 0u) << r.out;
  EXPECT_EQ(status()["state"], "stopped");

  // Without the task tool, the probe says so and start-service fails through the frame.
  fs::remove(root() / "bin" / "schtasks");
  const Json s = status();
  EXPECT_EQ(s["state"], "error");
  EXPECT_EQ(s["label"], "Error");
  EXPECT_EQ(s["message"].get<std::string>().rfind("Failed to query task: ", 0), 0u);
  // With the tool gone, start raises instead of returning a result; startServiceCommand rethrows,
  // which is why the output begins with "error: ".
  r = run({"start-service"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.rfind("error: ", 0), 0u) << r.out;
  // service-status only reports, so an error state does not change its exit code.
  EXPECT_EQ(run({"service-status"}).exitCode, 0);
}

// Covers three starting points in turn: no task, an installed task without --force, and the same
// task with --force.
TEST_F(ServiceCommandsTest, ServiceSelftestLeavesNoTaskOrReinstallsTheOneItRemoved) {
  CliRun r = run({"selftest", "service", "--confirm", "--json"});
  // Exit code 0 also rules out skipped steps, which would give 2.
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  Json result = Json::parse(r.out);
  EXPECT_EQ(result["platform"], "Windows");
  std::vector<std::string> names;
  for (const Json& s : result["steps"]) {
    names.push_back(s["name"]);
    EXPECT_EQ(s["status"], "pass") << s.dump();
  }
  // The exact list shows that neither a preflight nor a restore step appears when no task was
  // there before.
  EXPECT_EQ(names, (std::vector<std::string>{"service.probe.initial", "service.install", "service.probe.installed",
                                             "service.start", "service.probe.running", "service.stop",
                                             "service.uninstall", "service.probe.removed"}));
  EXPECT_EQ(status()["installed"], false);
  EXPECT_TRUE(processes().empty());

  // Over an installed task without --force: refused in two steps.
  ASSERT_EQ(run({"install-service"}).exitCode, 0);
  r = run({"selftest", "service", "--confirm"});
  EXPECT_EQ(r.exitCode, 1);
  const auto out = lines(r.out);
  // Four lines: the suite heading, the initial probe that passed, the refused preflight, and the
  // totals. In the third, the 17-character name is padded to 36, so 20 blanks stand before the
  // bracket, the separating one included.
  ASSERT_EQ(out.size(), 4u) << r.out;
  EXPECT_EQ(out[2],
            "[FAIL]  service.preflight                    (0ms)  Service already installed. Run `corvane "
            "uninstall-service` first, or pass --force.");

  // With --force the task is removed, cycled, and given back running.
  r = run({"selftest", "service", "--confirm", "--force", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  result = Json::parse(r.out);
  // Ten steps: the initial probe, the preflight uninstall, the seven of the normal cycle, and the
  // restore at index 9.
  ASSERT_EQ(result["steps"].size(), 10u);
  EXPECT_EQ(result["steps"][1]["name"], "service.preflight.uninstall");
  EXPECT_EQ(result["steps"][9]["name"], "service.restore");
  // The restore step only calls install, so a running state here shows that installing also starts
  // the task.
  EXPECT_EQ(status(), Json({{"installed", true}, {"state", "running"}, {"label", "Running"}}));
}

}  // namespace
}  // namespace corvane::clitest
