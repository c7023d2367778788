#pragma once
// The power action after a backup: the system command of each action and the
// service that runs it. Log off, restart, shut down and hibernate go through
// `shutdown`; standby through `rundll32.exe` with powrprof.dll's suspend
// call. Each is a child process with an argument list, started by its fixed
// System32 path, never over the search path: on this machine the path maps
// into the simulated host, whose stand-ins only journal the call, and
// without one nothing starts (this machine's own `shutdown` is never run).
//
// execute() waits for the command, ignores its exit code and never raises: a
// failure to run it is one debug line. Any thread; blocking.
#include <optional>
#include <string>
#include <vector>

#include "services/app_state/app_state_seams.h"
#include "services/host_actions/debug_line.h"
#include "winhost/process_runner.h"

namespace corvane {

struct HostCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const HostCommand&) const = default;
};

// "PowerAction." and the value's name ("PowerAction.shutdown").
std::string powerActionText(PowerAction action);

// The command of an action; none has none.
std::optional<HostCommand> powerActionCommand(PowerAction action);

class SystemPowerActionsService : public PowerActionsService {
 public:
  explicit SystemPowerActionsService(ProcessRunner& runner, DebugLine debug = stderrDebugLine);
  void execute(PowerAction action) override;

 private:
  ProcessRunner& runner_;
  DebugLine debug_;
};

}  // namespace corvane
