// The background-task verbs: install-service, uninstall-service,
// start-service, stop-service and service-status. Each calls one
// ServiceManager operation in this process, with this process's rights, and
// prints the result's message unchanged (also in JSON mode).
//
// "--result-file <path>" (the window's elevated relaunch names one in a
// private folder of its own) also writes the result there as JSON, so the
// window shows this copy's own message and colour, a warning included.
#include <iostream>
#include <optional>

#include "cli/cli_output.h"
#include "cli/commands.h"
#include "common/visible_text.h"
#include "services/service_control/service_manager.h"
#include "services/service_control/service_result_file.h"

namespace corvane {

namespace {

std::optional<std::string> resultFile(const CliArgs& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--result-file") return args[i + 1];
  return std::nullopt;
}

int printResult(CliContext& ctx, const CliArgs& args, const ServiceResult& result) {
  // The message keeps its lines: after its first it carries what the
  // system's task tool printed, line by line.
  ctx.out() << result.message << '\n';
  if (auto file = resultFile(args)) {
    try {
      writeServiceResultFile(*file, result);
    } catch (const std::exception& e) {
      std::cerr << "ServiceCommands: result not written: " << oneLineText(e.what()) << std::endl;
    }
  }
  return result.success ? 0 : 1;
}

}  // namespace

int installServiceCommand(CliContext& ctx, const CliArgs& args) {
  ctx.out() << "Installing Corvane Windows Service...\n";
  ctx.out().flush();
  return printResult(ctx, args, ServiceManager::install());
}

int uninstallServiceCommand(CliContext& ctx, const CliArgs& args) {
  ctx.out() << "Uninstalling Corvane Windows Service...\n";
  ctx.out().flush();
  return printResult(ctx, args, ServiceManager::uninstall());
}

int startServiceCommand(CliContext& ctx, const CliArgs& args) {
  ServiceResult result;
  try {
    result = ServiceManager::start();
  } catch (const std::exception& e) {
    // The frame reports the failure; the caller waiting on the file hears it too.
    if (auto file = resultFile(args)) {
      try {
        writeServiceResultFile(*file, ServiceResult::error(e.what()));
      } catch (const std::exception&) {
      }
    }
    throw;
  }
  return printResult(ctx, args, result);
}

int stopServiceCommand(CliContext& ctx, const CliArgs& args) { return printResult(ctx, args, ServiceManager::stop()); }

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
  if (status.message) out << "Message:    " << oneLineText(*status.message) << '\n';
  return 0;
}

}  // namespace corvane
