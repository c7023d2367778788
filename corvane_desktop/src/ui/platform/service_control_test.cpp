// The window's background-task control end to end: the elevated relaunch
// runs the real executable's verbs through the task-registry stand-in
// (which plays the prompt), the window reads the copy's own result, and a
// runner stopped during its backup leaves a failed row at once.
#include "ui/platform/service_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/orchestration/interrupted_jobs.h"
#include "testing/sim_host.h"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;

class ServiceControlTest : public winsim::SimHost {
 protected:
  std::vector<Program> programs() const override {
    return {{buildBinary("tasksim"), {}, {"schtasks", "sc.exe", "tasklist", "powershell", "powershell.exe"}}};
  }
  void SetUp() override {
    SimHost::SetUp();
    // Needed by each LocalDb this process opens itself, in the test bodies and in the runnerEnded
    // callback.
    installDesktopDatabaseFactory();
  }
  void TearDown() override {
    // Only the runners this test's registry started.
    for (const winsim::Json& p : processes()) ::kill(static_cast<pid_t>(p["pid"].get<long>()), SIGKILL);
    ::unsetenv("CORVANE_SERVICE_PASS_MS");
    // Undone in the reverse order of SetUp(), after the runners are killed.
    installDatabaseFactory(nullptr);
    SimHost::TearDown();
  }

  // The control over this process's tools, relaunching `exe` (the real executable unless named).
  SystemServiceControl control(std::string exe = buildBinary("corvane_desktop")) {
    WindowsServiceManager::Tools tools = WindowsServiceManager::systemTools();
    // Captures the path by value, because the tools outlive this function's argument.
    tools.executablePath = [exe] { return exe; };
    return SystemServiceControl(
        [this] {
          // The callback uses the fixture through `this`, so the control must not outlive the
          // test. The count shows which requests ran it.
          ++runnerEndedCalls_;
          LocalDb db;
          markInterruptedJobs(db, std::chrono::system_clock::now());
        },
        tools);
  }
  winsim::Json processes() {
    corvane::ProcessResult r = runChild(buildBinary("tasksim"), {"processes"});
    // A failed listing reads as an empty array, so callers can loop over it without a check.
    return r.exitCode == 0 ? winsim::Json::parse(r.out) : winsim::Json::array();
  }
  bool taskExists() {
    const fs::path file = root() / "tasks.json";
    // No registry file counts as no task, so this can be asked before anything was registered.
    if (!fs::exists(file)) return false;
    std::ifstream in(file);
    return winsim::Json::parse(in)["tasks"].contains("CorvaneService");
  }

  int runnerEndedCalls_ = 0;
};

// A mismatch in either flag prints the message too, which usually tells why the request went
// another way.
void expectResult(const ServiceResult& r, bool success, bool warning, const std::string& message) {
  EXPECT_EQ(r.success, success) << r.message;
  EXPECT_EQ(r.warning, warning) << r.message;
  EXPECT_EQ(r.message, message);
}

// Takes one task through its whole life, so the order matters: each request starts from the state
// the one before it left.
TEST_F(ServiceControlTest, InstallStopStartUninstallThroughTheElevatedCopy) {
  // A backup for the runner to be busy with when it is stopped: 4 MiB at
  // 800 kbit/s, about 40 s, so that on a loaded machine the stop still
  // finds it running (the stop cuts it short).
  const fs::path source = root() / "work" / "source";
  fs::create_directories(source);
  // The fixed seed gives the same bytes on each run, and random bytes would not shrink under
  // compression, which would shorten the backup.
  std::mt19937 random(7);
  // 4 * 1024 * 1024 bytes are 33,554,432 bits; at 800,000 bits a second that takes about 42 s.
  std::string bytes(4 * 1024 * 1024, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // backup can read it.
  std::ofstream(source / "big.bin", std::ios::binary) << bytes;
  {
    // The block closes this connection before the runner is started.
    LocalDb db;
    db.saveBackupSet(BackupSet(BackupSetFields{
        .id = "slow", .name = "Slow", .includePaths = {source.string()}, .scheduleType = "manual",
        .destinations = {DestinationConfig(BackupDestination::localPc, (root() / "work" / "dest").string())},
        .bandwidthLimitKbps = 800}));
    // Queued before any runner exists; the runner that the install starts finds it. The set_id
    // must match the set's id above.
    db.db().execute("INSERT INTO service_commands (command, payload) VALUES (?, ?)",
                    {"run_backup", winsim::Json(R"({"set_id":"slow"})")});
  }
  ::setenv("CORVANE_SERVICE_PASS_MS", "200", 1);  // the runner the task starts inherits it

  SystemServiceControl service = control();
  EXPECT_EQ(service.status().state, "not_installed");
  expectResult(service.requestElevatedInstall(), true, false,
               "Service installed and started. Will auto-start at every boot.");
  EXPECT_EQ(service.status().state, "running");
  ASSERT_EQ(processes().size(), 1u);
  // Opens the database anew on each call, so every poll reads what the runner has written by then.
  auto slowJobs = [] {
    LocalDb db;
    return db.getBackupJobs(50);
  };
  // Waits for a running job and not just for the runner: without one the stop would have nothing
  // to interrupt. The empty() check must come first, as front() needs an element.
  ASSERT_TRUE(waitFor([&] { return !slowJobs().empty() && slowJobs().front().status() == "running"; },
                      std::chrono::seconds(90)));

  expectResult(service.requestElevatedStop(), true, false, "Service stopped.");
  // One call, from the stop: the install before it did not run the callback.
  EXPECT_EQ(runnerEndedCalls_, 1);
  // Failed at once, not at the window's next start.
  const auto jobs = slowJobs();
  // Still a single job: the interrupted one was changed in place, not joined by a second.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs.front().status(), "failed");
  EXPECT_EQ(jobs.front().errorMessage().value_or(""), "Interrupted: the process running this backup ended");
  EXPECT_EQ(service.status().state, "stopped");

  expectResult(service.requestElevatedStart(), true, false, "Service started.");
  EXPECT_EQ(service.status().state, "running");
  expectResult(service.requestElevatedUninstall(), true, false, "Service uninstalled successfully.");
  // The start added no call; the uninstall made the second.
  EXPECT_EQ(runnerEndedCalls_, 2);
  EXPECT_EQ(service.status().state, "not_installed");
  EXPECT_TRUE(processes().empty());
}

// Two ways an elevation fails before anything is registered: the prompt is declined, or the
// elevated process exits with an error. The second install meets the exit knob, so the declined
// one must be spent by then.
TEST_F(ServiceControlTest, DeclinedPromptAndFailedElevation) {
  SystemServiceControl service = control();
  setKnob("elevation_declined", winsim::Json::object(), 1);
  expectResult(service.requestElevatedInstall(), false, false, "Cancelled: administrator permission is required.");
  EXPECT_FALSE(taskExists());

  setKnob("elevation_exit", {{"exit", 5}, {"text", "Start-Process : boom"}}, 1);
  // The message joins the exit code and the process's output. The knob's text has no line ending;
  // the expected CRLF comes with the output.
  expectResult(service.requestElevatedInstall(), false, false,
               "Elevated process exited with code 5.\nStart-Process : boom\r\n");
  EXPECT_FALSE(taskExists());
}

// Registering works but starting fails, which counts as success with a warning: the task exists
// and runs at the next boot. Both flags are therefore true, and the tool's error text follows the
// message.
TEST_F(ServiceControlTest, TheCopysWarningReachesTheWindow) {
  SystemServiceControl service = control();
  setKnob("schtasks_run_fail", {{"exit", 1}, {"text", "ERROR: The task is disabled."}}, 1);
  const ServiceResult r = service.requestElevatedInstall();
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(r.warning);
  EXPECT_EQ(r.message,
            "Task installed but failed to start. It will run automatically at next system boot.\nERROR: The task is "
            "disabled.\r\n");
}

TEST_F(ServiceControlTest, InstallRefusedFromAFolderOthersCanWrite) {
  const fs::path folder = root() / "apps" / "Corvane";
  fs::create_directories(folder);
  const fs::path exe = folder / "corvane_desktop";
  // The real executable is copied so that its own folder is the one judged. The file gets 0755 and
  // the folder 0775, so group write on the folder is what sets off the refusal. chmod sets the
  // modes outright, since the umask affects those of a newly created folder.
  fs::copy_file(buildBinary("corvane_desktop"), exe);
  ::chmod(exe.c_str(), 0755);
  ::chmod(folder.c_str(), 0775);
  SystemServiceControl service = control(exe.string());
  const ServiceResult r = service.requestElevatedInstall();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Install refused: the folder " + folder.string() +
                           " can be changed by users who are not administrators, and the background task would run "
                           "the program with the highest rights. Move Corvane to a folder that only administrators "
                           "can change.");
  // The refusal must come before registration, so no task may be left behind.
  EXPECT_FALSE(taskExists());
}

}  // namespace
}  // namespace corvane::ui
