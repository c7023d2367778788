#pragma once
// Starting the window at the user's sign-in on Windows: the value "Corvane"
// under the current user's Run key, holding `"<exe>" --tray-only`, written
// and deleted with reg.exe from %SystemRoot%\System32 (an argument list, no
// shell). The argument lists are pure functions, so their exact form is
// tested without a registry.
//
// enable() raises StateError "reg add failed (exit <n>): <stderr>"; disable()
// counts a missing value ("unable to find" / "not find" in the error text) as
// done and raises "reg delete failed (exit <n>): <stderr>" otherwise. A
// reg.exe that cannot be started reads as exit -1 with the launch error as
// its error text. Any thread; blocking.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/app_state/app_state_seams.h"
#include "services/host_actions/debug_line.h"
#include "services/service_control/windows_service_manager.h"
#include "winhost/process_runner.h"

namespace corvane {

inline constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kAutostartValue = "Corvane";

// `"<exe>" --tray-only`
std::string autostartCommand(const std::string& executablePath);
std::vector<std::string> regAddArguments(const std::string& executablePath);
std::vector<std::string> regDeleteArguments();
// <systemRoot>\System32\reg.exe, with "C:\Windows" when the variable is absent or empty.
std::string regExePath(const std::optional<std::string>& systemRoot);

class RegAutostartService : public AutostartService {
 public:
  // Runs reg.exe with the arguments.
  using Runner = std::function<ToolRun(const std::vector<std::string>& args)>;

  RegAutostartService(Runner runner, std::string executablePath);

  // reg.exe of %SystemRoot% through the child-process seam; a launch failure
  // writes "AutostartService: reg.exe failed: <error>" and answers exit -1.
  static Runner defaultRunner(ProcessRunner& processes, DebugLine debug = stderrDebugLine);

  void enable();
  void disable();
  void setEnabled(bool enabled) override { enabled ? enable() : disable(); }

 private:
  Runner runner_;
  std::string executablePath_;
};

}  // namespace corvane
