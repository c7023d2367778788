/*
 * Maps a power action to a program with its arguments and runs it through the injected process
 * runner. The mapping touches no process, so execute can ask it first and stop when there is no
 * command. A failed start and an exception from the runner end in the same form of debug line.
 */
#include "services/host_actions/power_actions.h"

#include "winhost/windows_tools.h"

namespace corvane {

std::string powerActionText(PowerAction action) { return "PowerAction." + powerActionName(action); }

std::optional<HostCommand> powerActionCommand(PowerAction action) {
  switch (action) {
    case PowerAction::none:
      return std::nullopt;
    case PowerAction::logoff:
      return HostCommand{windows_tools::kShutdown, {"/l"}};
    case PowerAction::restart:
      // /t is the delay in seconds, so the user has 5 seconds between the command and the restart.
      return HostCommand{windows_tools::kShutdown, {"/r", "/t", "5"}};
    case PowerAction::shutdown:
      return HostCommand{windows_tools::kShutdown, {"/s", "/t", "5"}};
    case PowerAction::standby:
      // rundll32 takes the library and its entry point as one argument, joined by a comma.
      return HostCommand{windows_tools::kRundll32, {"powrprof.dll,SetSuspendState", "0,1,0"}};
    case PowerAction::hibernate:
      return HostCommand{windows_tools::kShutdown, {"/h"}};
  }
  // Reached only by a value that no case names; it is then treated like none.
  return std::nullopt;
}

SystemPowerActionsService::SystemPowerActionsService(ProcessRunner& runner, DebugLine debug)
    : runner_(runner), debug_(std::move(debug)) {}

void SystemPowerActionsService::execute(PowerAction action) {
  const auto command = powerActionCommand(action);
  if (!command) return;
  try {
    ProcessRequest request;
    request.program = command->program;
    request.args = command->args;
    request.encoding = OutputEncoding::kSystemCodePage;
    const ProcessResult result = runner_.run(request);
    // The exit code says nothing we could act on; only a command that never ran is worth a line.
    if (!result.started()) debug_("PowerActions: " + powerActionText(action) + " failed: " + *result.startError);
  } catch (const std::exception& e) {
    debug_("PowerActions: " + powerActionText(action) + " failed: " + e.what());
  }
}

}  // namespace corvane
