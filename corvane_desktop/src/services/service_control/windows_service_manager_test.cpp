// The task tools' argument lists, the parsing of their answers and the
// messages, over a scripted runner.
#include "services/service_control/windows_service_manager.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace corvane {
namespace {

// Answers each call by the first word of its command line, in order; records every call.
class ScriptedTools {
 public:
  // The key is the program, plus its first argument when there is one, as in "schtasks /query".
  // Answers under one key are used in the order they were added, and the last one stays: with two
  // queued, the first call gets the first and each later call the second.
  void answer(const std::string& key, ToolRun run) { answers_[key].push_back(std::move(run)); }
  // The key may be a bare program, which breaks its every call, or program and first argument:
  // "schtasks /create" leaves "schtasks /delete" working.
  void failToStart(const std::string& key) { broken_.push_back(key); }

  // The returned functions capture this object, so it must outlive them. installRefusal stays
  // empty, which means install makes no such check unless a test sets it.
  WindowsServiceManager::Tools tools() {
    WindowsServiceManager::Tools t;
    t.run = [this](const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      // Recorded before the broken check, so a tool that cannot be started still appears in calls;
      // the elevated run's "no PowerShell" case counts on that.
      calls.push_back(line);
      const std::string key = program + (args.empty() ? "" : " " + args[0]);
      for (const auto& b : broken_)
        if (b == key || b == program) throw std::runtime_error("cannot start " + program);
      auto it = answers_.find(key);
      // An unscripted call succeeds silently, so a test scripts only the answers that differ from
      // exit 0 with no output.
      if (it == answers_.end() || it->second.empty()) return ToolRun{0, "", ""};
      ToolRun r = it->second.front();
      // Keeping the last answer lets one scripted result serve repeated calls.
      if (it->second.size() > 1) it->second.pop_front();
      return r;
    };
    t.executablePath = [this] { return exe; };
    t.fileExists = [this](const std::string& p) { return p == exe && exeExists; };
    // Adds up the waits instead of sleeping, so tests check the total at no cost in time.
    t.sleep = [this](std::chrono::milliseconds d) { slept += d; };
    return t;
  }

  std::vector<std::string> calls;
  std::string exe = "/opt/corvane/corvane_desktop";
  bool exeExists = true;
  std::chrono::milliseconds slept{0};

 private:
  std::map<std::string, std::deque<ToolRun>> answers_;
  std::vector<std::string> broken_;
};

const std::string kTasklist = "tasklist /FI IMAGENAME eq corvane_desktop.exe /FO CSV /NH";
// The fourth column is the session number; probe's cases turn on it, not on the session name
// before it.
const ToolRun kRunnerListed{0, "\"corvane_desktop.exe\",\"4242\",\"Services\",\"0\",\"51200 K\"\r\n", ""};
// The exit code is 0 here too, so only the text tells that no runner was found.
const ToolRun kNoRunner{0, "INFO: No tasks are running which match the specified criteria.\r\n", ""};

// The query decides whether the task is installed, and the process list whether it runs. A refused
// query still means the task exists; a "not found" answer wins even over a listed runner; after
// another failure the runner alone decides. Only a process in session 0 counts: "Console" with
// session "0" is running, with "1" stopped.
TEST(WindowsServiceManagerTest, ProbeReadsTheQueryAndTheProcessList) {
  struct Case {
    const char* name;
    ToolRun query;
    ToolRun list;
    bool installed;
    const char* state;
  };
  for (const Case& c : std::vector<Case>{
           {"installed, runner alive", {0, "CorvaneService Ready", ""}, kRunnerListed, true, "running"},
           {"installed, no runner", {0, "", ""}, kNoRunner, true, "stopped"},
           {"runner in session 0 only", {0, "", ""}, {0, "\"corvane_desktop.exe\",\"7\",\"Console\",\"0\",\"1 K\"", ""}, true, "running"},
           {"runner in a user session", {0, "", ""}, {0, "\"corvane_desktop.exe\",\"7\",\"Console\",\"1\",\"1 K\"", ""}, true, "stopped"},
           {"not found", {1, "", "ERROR: The system cannot find the file specified."}, kRunnerListed, false, "not_installed"},
           {"does not exist", {1, "The task does not exist", ""}, kNoRunner, false, "not_installed"},
           {"access denied, runner", {1, "", "ERROR: Access is denied."}, kRunnerListed, true, "running"},
           {"access denied, no runner", {1, "", "ERROR: Access is denied."}, kNoRunner, true, "stopped"},
           {"other failure, runner by hand", {1, "", "ERROR: something else"}, kRunnerListed, true, "running"},
           {"other failure, nothing", {1, "", "ERROR: something else"}, kNoRunner, false, "not_installed"},
       }) {
    // Fresh tools for each case, as a scripted answer would otherwise remain for the next one.
    ScriptedTools s;
    s.answer("schtasks /query", c.query);
    s.answer("tasklist /FI", c.list);
    ServiceStatus status = WindowsServiceManager::probe(s.tools());
    EXPECT_EQ(status.installed, c.installed) << c.name;
    EXPECT_EQ(status.state, c.state) << c.name;
    EXPECT_FALSE(status.message.has_value()) << c.name;
    EXPECT_EQ(s.calls[0], "schtasks /query /tn CorvaneService") << c.name;
  }
  // When schtasks cannot be started, probe reports the state "error" with a message instead of
  // letting the exception out.
  ScriptedTools s;
  s.failToStart("schtasks");
  ServiceStatus status = WindowsServiceManager::probe(s.tools());
  EXPECT_FALSE(status.installed);
  EXPECT_EQ(status.state, "error");
  EXPECT_EQ(status.message, "Failed to query task: cannot start schtasks");
  EXPECT_EQ(status.displayLabel(), "Error");
}

// Install clears away what bears the name, both a Windows service and a task, before it creates
// the task and runs it. The clean-up results do not matter, while a failed create ends the install
// and a failed run only lowers it to a warning.
TEST(WindowsServiceManagerTest, InstallRecreatesTheTaskAndRunsIt) {
  ScriptedTools s;
  ServiceResult r = WindowsServiceManager::install(s.tools());
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.warning);
  EXPECT_EQ(r.message, "Service installed and started. Will auto-start at every boot.");
  // Recorded calls are joined with spaces, so argument boundaries do not show. The quotes around
  // the path are part of the /tr value itself and keep a path with spaces apart from "--service".
  EXPECT_EQ(s.calls, (std::vector<std::string>{
                         "sc.exe stop CorvaneService", "sc.exe delete CorvaneService",
                         "schtasks /delete /tn CorvaneService /f",
                         "schtasks /create /tn CorvaneService /tr \"/opt/corvane/corvane_desktop\" --service /sc onstart "
                         "/ru SYSTEM /rl HIGHEST /f",
                         "schtasks /run /tn CorvaneService"}));
  EXPECT_EQ(s.slept, std::chrono::seconds(2));

  // The task exists by now and starts at boot, so a failed run is still a success, flagged as a
  // warning with the tool's error on a second line.
  ScriptedTools warn;
  warn.answer("schtasks /run", {1, "", "ERROR: no"});
  r = WindowsServiceManager::install(warn.tools());
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(r.warning);
  EXPECT_EQ(r.message, "Task installed but failed to start. It will run automatically at next system boot.\nERROR: no");

  // Standard error comes before standard output in the message, whichever the tool printed first.
  ScriptedTools refused;
  refused.answer("schtasks /create", {5, "out", "ERROR: Access is denied."});
  r = WindowsServiceManager::install(refused.tools());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "schtasks /create failed (exit 5):\nERROR: Access is denied.\nout");
  // A raw string, so each \n here is a backslash and an n: the JSON form escapes the line breaks
  // of the message.
  EXPECT_EQ(r.toString(), R"({"success":false,"warning":false,"message":"schtasks /create failed (exit 5):\nERROR: Access is denied.\nout"})");

  // The path is checked before any tool runs, so an install that cannot work leaves an existing
  // task alone.
  ScriptedTools missing;
  missing.exeExists = false;
  r = WindowsServiceManager::install(missing.tools());
  EXPECT_EQ(r.message, "Executable not found: /opt/corvane/corvane_desktop");
  EXPECT_TRUE(missing.calls.empty());

  // The clean-up tools may be missing; schtasks itself may not.
  ScriptedTools noSc;
  noSc.failToStart("sc.exe");
  EXPECT_TRUE(WindowsServiceManager::install(noSc.tools()).success);
  ScriptedTools noSchtasks;
  // Breaks only the create, so the failure comes after the clean-up; install turns the exception
  // into a message rather than raising it.
  noSchtasks.failToStart("schtasks /create");
  r = WindowsServiceManager::install(noSchtasks.tools());
  EXPECT_EQ(r.message, "Install failed: cannot start schtasks");
}

// Uninstall ends the task and its process before deleting the task, then removes a service of the
// same name.
TEST(WindowsServiceManagerTest, UninstallStartAndStop) {
  ScriptedTools s;
  ServiceResult r = WindowsServiceManager::uninstall(s.tools());
  EXPECT_EQ(r.message, "Service uninstalled successfully.");
  EXPECT_EQ(s.calls, (std::vector<std::string>{
                         "schtasks /end /tn CorvaneService",
                         std::string("powershell -NoProfile -NonInteractive -Command ") + WindowsServiceManager::kStopScript,
                         "schtasks /delete /tn CorvaneService /f", "sc.exe stop CorvaneService",
                         "sc.exe delete CorvaneService"}));

  // A task that is already gone counts as success, so uninstalling twice does no harm.
  ScriptedTools none;
  none.answer("schtasks /delete", {1, "", "ERROR: The system cannot find the file specified."});
  r = WindowsServiceManager::uninstall(none.tools());
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "Service was not installed.");

  // The delete's output is lowercased in the message, "DENIED" becoming "denied", with standard
  // error and output joined by a space.
  ScriptedTools denied;
  denied.answer("schtasks /delete", {1, "Out", "ERROR: Access is DENIED."});
  r = WindowsServiceManager::uninstall(denied.tools());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "schtasks /delete failed (exit 1): error: access is denied. out");

  // The same tools serve two starts: the first finds no scripted answer and succeeds, the second
  // gets the failure added in between. The wait is checked before the second start can add to it.
  ScriptedTools start;
  r = WindowsServiceManager::start(start.tools());
  EXPECT_EQ(r.message, "Service started.");
  EXPECT_EQ(start.slept, std::chrono::seconds(2));
  start.answer("schtasks /run", {1, "out", "err"});
  r = WindowsServiceManager::start(start.tools());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Failed to start: err\nout");
  // Unlike install and probe, start lets the exception through, so its callers must catch it.
  ScriptedTools broken;
  broken.failToStart("schtasks");
  EXPECT_THROW(WindowsServiceManager::start(broken.tools()), std::runtime_error);

  // Stop calls "powershell" while the elevated run calls "powershell.exe"; the broken key must
  // match the exact name. Stopping succeeds even without the script.
  ScriptedTools stop;
  stop.failToStart("powershell");
  r = WindowsServiceManager::stop(stop.tools());
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "Service stopped.");
}

// PowerShell ends a single-quoted literal at any of its single quote characters, so each is
// doubled in kind: O'Brien becomes O''Brien.
TEST(WindowsServiceManagerTest, ElevatedRelaunchScriptQuotesEveryValue) {
  EXPECT_EQ(WindowsServiceManager::elevatedRelaunchScript(R"(C:\Users\O'Brien\Corvane\corvane_desktop.exe)",
                                                          {"install-service"}),
            "$p = Start-Process -FilePath 'C:\\Users\\O''Brien\\Corvane\\corvane_desktop.exe' -ArgumentList "
            "@('install-service') -Verb RunAs -WindowStyle Hidden -PassThru -Wait\nexit $p.ExitCode\n");
  // A typographic quote in a folder name cannot end the literal either.
  EXPECT_EQ(WindowsServiceManager::elevatedRelaunchScript("C:\\D\u2019x\\c.exe", {"a", "b"}),
            "$p = Start-Process -FilePath 'C:\\D\u2019\u2019x\\c.exe' -ArgumentList @('a','b') -Verb RunAs "
            "-WindowStyle Hidden -PassThru -Wait\nexit $p.ExitCode\n");
}

// Covers the straight quote and the four typographic ones, in the path and in the verbs alike.
TEST(WindowsServiceManagerTest, GoldenRelaunchScriptForOddPathsAndTheResultFile) {
  // Every PowerShell single quote doubled; "$", the backtick and spaces stay plain inside the literal.
  EXPECT_EQ(WindowsServiceManager::elevatedRelaunchScript(
                "C:\\Users\\O'Brien \u2018x\u2019 \u201Ay\u201B $env `n\\corvane_desktop.exe",
                {"stop-service", "--result-file", "C:\\Temp\\it's $me\\result.json"}),
            "$p = Start-Process -FilePath 'C:\\Users\\O''Brien \u2018\u2018x\u2019\u2019 \u201A\u201Ay\u201B\u201B $env "
            "`n\\corvane_desktop.exe' -ArgumentList @('stop-service','--result-file','C:\\Temp\\it''s "
            "$me\\result.json') -Verb RunAs -WindowStyle Hidden -PassThru -Wait\nexit $p.ExitCode\n");
}

TEST(WindowsServiceManagerTest, ElevatedRunReadsTheExitCode) {
  struct Case {
    const char* name;
    ToolRun run;
    bool startFails;
    const char* message;
  };
  // An exit code cut to 8 bits turns 1223 into 199 (1223 - 4 * 256), which is why the number is
  // also looked for in standard error. Other error text is passed on unchanged, line end included.
  const std::vector<Case> cases = {
      {"completed", {0, "", ""}, false, "Completed successfully."},
      {"prompt declined", {1223, "", ""}, false, "Cancelled: administrator permission is required."},
      {"declined, code cut to 8 bits", {199, "", "canceled by the user. (1223)"}, false,
       "Cancelled: administrator permission is required."},
      {"the verb failed", {1, "", "boom\r\n"}, false, "Elevated process exited with code 1.\nboom\r\n"},
      {"no PowerShell", {}, true, "Elevation failed: cannot start powershell.exe"},
  };
  for (const Case& c : cases) {
    ScriptedTools s;
    if (c.startFails) s.failToStart("powershell.exe");
    else s.answer("powershell.exe -NoProfile", c.run);
    const ServiceResult r = WindowsServiceManager::runElevated(s.tools(), {"install-service"});
    // A case that fails to start keeps the default exit code 0, so startFails has to be tested as
    // well.
    EXPECT_EQ(r.success, c.run.exitCode == 0 && !c.startFails) << c.name;
    EXPECT_FALSE(r.warning) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    // Asserted rather than expected, because the next check indexes the first call.
    ASSERT_EQ(s.calls.size(), 1u) << c.name;
    EXPECT_EQ(s.calls[0], "powershell.exe -NoProfile -NonInteractive -Command " +
                              WindowsServiceManager::elevatedRelaunchScript(s.exe, {"install-service"}))
        << c.name;
  }
}

TEST(WindowsServiceManagerTest, InstallRefusedOverAnExecutableOthersCanChange) {
  ScriptedTools s;
  WindowsServiceManager::Tools tools = s.tools();
  // The refusal text becomes the result's message as it is.
  tools.installRefusal = [](const std::string& exe) -> std::optional<std::string> { return "Install refused: " + exe; };
  const ServiceResult r = WindowsServiceManager::install(tools);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Install refused: /opt/corvane/corvane_desktop");
  EXPECT_TRUE(s.calls.empty());  // not even the clean-up ran
}

// The label follows the state alone: "running" reads "Running" though installed is false, and a
// state it does not know reads "Unknown".
TEST(WindowsServiceManagerTest, StatusLabels) {
  for (auto [state, label] : std::vector<std::pair<const char*, const char*>>{{"running", "Running"},
                                                                              {"stopped", "Stopped"},
                                                                              {"not_installed", "Not installed"},
                                                                              {"unsupported", "Not supported"},
                                                                              {"error", "Error"},
                                                                              {"unknown", "Unknown"},
                                                                              {"weird", "Unknown"}}) {
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((ServiceStatus{false, state, std::nullopt}.displayLabel()), label);
  }
}

}  // namespace
}  // namespace corvane
