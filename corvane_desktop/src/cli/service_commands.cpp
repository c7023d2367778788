// The background-task verbs: install-service, uninstall-service,
// start-service, stop-service and service-status. Each calls one
// ServiceManager operation in this process, with this process's rights, and
// prints the result's message unchanged (also in JSON mode).
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "services/service_control/service_manager.h"

namespace corvane {

namespace {

int printResult(CliContext& ctx, const ServiceResult& result) {
  ctx.out() << result.message << '\n';
  return result.success ? 0 : 1;
}

}  // namespace

int installServiceCommand(CliContext& ctx, const CliArgs&) {
  ctx.out() << "Installing Corvane Windows Service...\n";
  ctx.out().flush();
  return printResult(ctx, ServiceManager::install());
}

int uninstallServiceCommand(CliContext& ctx, const CliArgs&) {
  ctx.out() << "Uninstalling Corvane Windows Service...\n";
  ctx.out().flush();
  return printResult(ctx, ServiceManager::uninstall());
}

int startServiceCommand(CliContext& ctx, const CliArgs&) { return printResult(ctx, ServiceManager::start()); }

int stopServiceCommand(CliContext& ctx, const CliArgs&) { return printResult(ctx, ServiceManager::stop()); }

int serviceStatusCommand(CliContext& ctx, const CliArgs&) {
  const ServiceStatus status = ServiceManager::status();
  if (ctx.json()) {
    Json j{{"installed", status.installed}, {"state", status.state}, {"label", status.displayLabel()}};
    if (status.message) j["message"] = *status.message;
    output(ctx, j);
    return 0;
  }
  std::ostream& out = ctx.out();
  out << "Service:    CorvaneService\n"
      << "Installed:  " << (status.installed ? "Yes" : "No") << '\n'
      << "State:      " << status.displayLabel() << '\n';
  if (status.message) out << "Message:    " << *status.message << '\n';
  return 0;
}

}  // namespace corvane
