#pragma once
// WindowsServiceManager: carries out ServiceManager's operations on the
// scheduled task "CorvaneService" with `schtasks`, `sc.exe`, `tasklist` and
// Windows PowerShell, each a child process with an argument list and no
// shell. The exact argument lists, the parsing of the tools' answers and the
// messages are the contract with those tools and with the callers.
//
// The tools are reached through a Tools record (the child-process seam, the
// running executable's path and the 2-second wait after a start), so tests
// drive every branch with a scripted runner. Static operations; blocking;
// any thread. Only start() raises (when `schtasks` cannot be run).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/service_control/service_status.h"

namespace corvane {

struct ToolRun {
  int exitCode = 0;
  std::string out;
  std::string err;
};

class WindowsServiceManager {
 public:
  static constexpr const char* kTaskName = "CorvaneService";
  static constexpr const char* kImageName = "corvane_desktop.exe";
  static const char* const kStopScript;

  struct Tools {
    // Runs a tool by its bare name with the arguments; raises when it cannot be started.
    std::function<ToolRun(const std::string& program, const std::vector<std::string>& args)> run;
    // Full path of the running executable.
    std::function<std::string()> executablePath;
    // Whether a file exists at a path.
    std::function<bool(const std::string& path)> fileExists;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Why installing the task over this executable would be unsafe (a file
    // or folder that users other than administrators can change), or none.
    // Empty: no check.
    std::function<std::optional<std::string>(const std::string& executablePath)> installRefusal;
  };

  // The tools of this process: the child-process seam, /proc/self/exe, a real wait.
  static Tools systemTools();

  static ServiceStatus probe(const Tools& tools);
  static ServiceResult install(const Tools& tools);
  static ServiceResult uninstall(const Tools& tools);
  static ServiceResult start(const Tools& tools);
  static ServiceResult stop(const Tools& tools);

  // Runs this executable elevated with the verbs (elevatedRelaunchScript
  // through `powershell.exe`) and waits for it: exit 0 "Completed
  // successfully."; 1223 or "1223" in standard error (the prompt declined)
  // "Cancelled: administrator permission is required."; another code
  // "Elevated process exited with code <n>." and standard error; a tool that
  // cannot be started "Elevation failed: <error>".
  static ServiceResult runElevated(const Tools& tools, const std::vector<std::string>& verbs);
  // One verb of the command line run elevated with "--result-file" naming a
  // file in a private temporary folder; the result the elevated copy wrote
  // there is the answer (a warning included), else runElevated's.
  static ServiceResult requestElevated(const Tools& tools, const std::string& verb);

  // The two-line PowerShell script of the elevated relaunch: runs the
  // executable with the verbs through "Start-Process -Verb RunAs" and passes
  // on its exit code. Every value enters the script through psQuote. On this
  // machine the task-registry stand-in plays it.
  static std::string elevatedRelaunchScript(const std::string& executablePath, const std::vector<std::string>& verbs);

 private:
  static bool isServiceProcessRunning(const Tools& tools);
};

}  // namespace corvane
