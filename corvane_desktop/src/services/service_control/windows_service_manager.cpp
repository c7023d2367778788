/*
 * Controls the scheduled task by running command-line tools through the Tools functions and
 * judging their exit codes and output. The direct operations need sufficient rights in this
 * process; requestElevated instead starts a copy of the executable through PowerShell and collects
 * its result from a file. Most tool failures are turned into results or log lines, while start
 * lets an exception from its tool pass to the caller. No state is kept between calls, so each one
 * asks the system afresh.
 */
#include "services/service_control/windows_service_manager.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <sstream>

#include "common/visible_text.h"
#include "services/service_control/service_result_file.h"
#include "winhost/ps_quote.h"

namespace corvane {

namespace {

const std::string kTask = WindowsServiceManager::kTaskName;

// The unsigned char parameter matters: tolower is undefined for negative values, which tool output
// with non-ASCII bytes could produce.
std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Runs a clean-up command whose outcome does not matter; a tool that cannot
// be started is logged and passed over.
void runIgnored(const WindowsServiceManager::Tools& tools, const std::string& program,
                const std::vector<std::string>& args) {
  try {
    tools.run(program, args);
  } catch (const std::exception& e) {
    std::cerr << "ServiceManager: " << oneLineText(program) << " could not run: " << oneLineText(e.what()) << std::endl;
  }
}

}  // namespace

// Matching "--service" on the command line as well as the image name spares a copy that runs as
// the window.
const char* const WindowsServiceManager::kStopScript =
    "Get-WmiObject Win32_Process -Filter \"name = 'corvane_desktop.exe'\" | Where-Object { $_.CommandLine -like "
    "'*--service*' } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force }";

// Looks for a copy in session 0, where Windows runs background services, so the user's own window
// does not count. The quotes in the search make "0" match a whole CSV field: a row with
// "4100","Services","0" counts, one with "4100","Console","1" does not. When tasklist cannot be
// run the answer is false.
bool WindowsServiceManager::isServiceProcessRunning(const Tools& tools) {
  try {
    ToolRun r = tools.run("tasklist", {"/FI", std::string("IMAGENAME eq ") + kImageName, "/FO", "CSV", "/NH"});
    std::stringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line, '\n')) {
      line = trimmed(line);
      if (line.empty()) continue;
      if (contains(line, "\"Services\"") || contains(line, "\"0\"")) return true;
    }
  } catch (const std::exception& e) {
    std::cerr << "ServiceManager: tasklist failed: " << oneLineText(e.what()) << std::endl;
  }
  return false;
}

ServiceStatus WindowsServiceManager::probe(const Tools& tools) {
  try {
    ToolRun r = tools.run("schtasks", {"/query", "/tn", kTask});
    bool installed = r.exitCode == 0;
    // A failed query does not yet mean the task is absent, so the text is examined. If it matches
    // no known phrase, for instance in another system language, a running service process is taken
    // as evidence that the task exists.
    if (!installed) {
      const std::string text = lowered(r.err + " " + r.out);
      if (contains(text, "access is denied")) {
        installed = true;  // a query refused to an ordinary user: the task is there
      } else if (contains(text, "cannot find") || contains(text, "does not exist")) {
        return {false, "not_installed", std::nullopt};
      } else if (!isServiceProcessRunning(tools)) {
        return {false, "not_installed", std::nullopt};
      } else {
        installed = true;
      }
    }
    // Each path that found no task has returned by now, so only running or stopped is left to
    // decide.
    return {true, isServiceProcessRunning(tools) ? "running" : "stopped", std::nullopt};
  } catch (const std::exception& e) {
    // Reached when schtasks itself cannot be run; isServiceProcessRunning handles its own
    // exceptions.
    return {false, "error", std::string("Failed to query task: ") + e.what()};
  }
}

ServiceResult WindowsServiceManager::install(const Tools& tools) {
  const std::string exe = tools.executablePath();
  // This check and the next come before any clean-up, so a refused install leaves an existing task
  // untouched.
  if (!tools.fileExists(exe)) return ServiceResult::error("Executable not found: " + exe);
  // The task runs this file with the highest rights at every start: one that
  // another user may replace would run that user's program as the system.
  if (tools.installRefusal) {
    if (auto why = tools.installRefusal(exe)) return ServiceResult::error(*why);
  }
  try {
    // Clears both a Windows service and a scheduled task of this name. On a first install there is
    // nothing to remove and these commands fail, which is why their outcome is ignored.
    runIgnored(tools, "sc.exe", {"stop", kTask});
    runIgnored(tools, "sc.exe", {"delete", kTask});
    runIgnored(tools, "schtasks", {"/delete", "/tn", kTask, "/f"});
    // The inner quotes keep a path with spaces together as the program, with --service as its
    // argument. The final /f replaces an existing task without a prompt that nobody could answer.
    ToolRun created = tools.run("schtasks", {"/create", "/tn", kTask, "/tr", "\"" + exe + "\" --service", "/sc",
                                             "onstart", "/ru", "SYSTEM", "/rl", "HIGHEST", "/f"});
    if (created.exitCode != 0) {
      return ServiceResult::error("schtasks /create failed (exit " + std::to_string(created.exitCode) + "):\n" +
                                  created.err + "\n" + created.out);
    }
    ToolRun started = tools.run("schtasks", {"/run", "/tn", kTask});
    // The task exists by now, so a failed first run is a warning, which still counts as success.
    if (started.exitCode != 0) {
      return ServiceResult::warn(
          "Task installed but failed to start. It will run automatically at next system boot.\n" + started.err);
    }
    // Gives the new process time to appear; a probe made at once could still answer "stopped".
    tools.sleep(std::chrono::seconds(2));
    return ServiceResult::ok("Service installed and started. Will auto-start at every boot.");
  } catch (const std::exception& e) {
    return ServiceResult::error(std::string("Install failed: ") + e.what());
  }
}

ServiceResult WindowsServiceManager::uninstall(const Tools& tools) {
  try {
    // Comes first because deleting a task does not end a copy that is already running. Its result
    // is not needed: the deletion is tried either way.
    stop(tools);
    ToolRun deleted = tools.run("schtasks", {"/delete", "/tn", kTask, "/f"});
    runIgnored(tools, "sc.exe", {"stop", kTask});
    runIgnored(tools, "sc.exe", {"delete", kTask});
    // Judged only after the sc.exe clean-up, so that runs whether or not the task could be
    // deleted.
    if (deleted.exitCode == 0) return ServiceResult::ok("Service uninstalled successfully.");
    const std::string text = lowered(deleted.err + " " + deleted.out);
    // A task that was never there is already in the wanted state, so this is a success.
    if (contains(text, "cannot find") || contains(text, "does not exist")) {
      return ServiceResult::ok("Service was not installed.");
    }
    return ServiceResult::error("schtasks /delete failed (exit " + std::to_string(deleted.exitCode) + "): " + text);
  } catch (const std::exception& e) {
    return ServiceResult::error(std::string("Uninstall failed: ") + e.what());
  }
}

ServiceResult WindowsServiceManager::start(const Tools& tools) {
  ToolRun r = tools.run("schtasks", {"/run", "/tn", kTask});
  if (r.exitCode != 0) return ServiceResult::error("Failed to start: " + r.err + "\n" + r.out);
  tools.sleep(std::chrono::seconds(2));
  return ServiceResult::ok("Service started.");
}

// Ends the task's instance first, then any service process still left. Both outcomes are ignored,
// so stopping a task that is not running succeeds as well.
ServiceResult WindowsServiceManager::stop(const Tools& tools) {
  try {
    runIgnored(tools, "schtasks", {"/end", "/tn", kTask});
    runIgnored(tools, "powershell", {"-NoProfile", "-NonInteractive", "-Command", kStopScript});
    return ServiceResult::ok("Service stopped.");
  } catch (const std::exception& e) {
    return ServiceResult::error(std::string("Stop failed: ") + e.what());
  }
}

// Each verb is quoted on its own and joined with commas into a PowerShell array. -PassThru yields
// the process object, -Wait holds the script until that process has ended, and the last line
// passes its exit code on for runElevated to read.
std::string WindowsServiceManager::elevatedRelaunchScript(const std::string& executablePath,
                                                          const std::vector<std::string>& verbs) {
  std::string quotedVerbs;
  for (const std::string& v : verbs) quotedVerbs += (quotedVerbs.empty() ? "" : ",") + psQuote(v);
  return "$p = Start-Process -FilePath " + psQuote(executablePath) + " -ArgumentList @(" + quotedVerbs +
         ") -Verb RunAs -WindowStyle Hidden -PassThru -Wait\nexit $p.ExitCode\n";
}

ServiceResult WindowsServiceManager::runElevated(const Tools& tools, const std::vector<std::string>& verbs) {
  try {
    const ToolRun r = tools.run("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command",
                                                   elevatedRelaunchScript(tools.executablePath(), verbs)});
    if (r.exitCode == 0) return ServiceResult::ok("Completed successfully.");
    // 1223 is the Windows code for an operation the user cancelled, here the declined prompt. The
    // error text is searched too, because without a started process there may be no exit code to
    // pass on.
    if (r.exitCode == 1223 || contains(r.err, "1223")) {
      return ServiceResult::error("Cancelled: administrator permission is required.");
    }
    return ServiceResult::error("Elevated process exited with code " + std::to_string(r.exitCode) + ".\n" + r.err);
  } catch (const std::exception& e) {
    return ServiceResult::error(std::string("Elevation failed: ") + e.what());
  }
}

ServiceResult WindowsServiceManager::requestElevated(const Tools& tools, const std::string& verb) {
  try {
    // Must outlive the read below, since its destructor removes the result file along with the
    // folder.
    PrivateTempFolder folder;
    const auto file = folder.path() / "result.json";
    // Returns only after the elevated copy has ended, so the file is not read while it is still
    // being written.
    ServiceResult outcome = runElevated(tools, {verb, "--result-file", file.string()});
    // The elevated copy's own result says more than its exit code (a warning, the tool's text).
    if (auto written = readServiceResultFile(file)) return *written;
    // Used when the copy left no readable result, for instance because the prompt was declined and
    // it never ran.
    return outcome;
  } catch (const std::exception& e) {
    return ServiceResult::error(std::string("Elevation failed: ") + e.what());
  }
}

}  // namespace corvane
