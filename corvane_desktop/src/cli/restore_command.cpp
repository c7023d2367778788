// `restore list <set-name>` and `restore run <set-name> [--output <dir>]
// [--version <ts-ms>] [--pitr <iso-8601>] [--replace]`: argument checks and
// option parsing; the work is in restore_list_command.cpp and
// restore_run_command.cpp. A file restore point needs --output (checked
// once the restore point is known); a SQL Server one is restored into the
// server and takes --pitr and --replace instead.
#include "cli/cli_output.h"
#include "cli/commands.h"

namespace corvane {

int restoreCommand(CliContext& ctx, const CliArgs& args) {
  if (args.empty()) {
    ctx.out() << "Usage:\n"
              << "  corvane restore list <set-name>\n"
              << "  corvane restore run  <set-name> --output <dir> [--version <ts-ms>]\n"
              << "  corvane restore run  <set-name> [--version <ts-ms>] [--pitr <iso-8601>] [--replace]"
                 "   (SQL Server sets)\n";
    return 1;
  }
  const std::string& verb = args[0];
  if (verb == "list") {
    if (args.size() < 2) {
      errorOut(ctx, "Usage: corvane restore list <set-name>");
      return 1;
    }
    return restoreListCli(ctx, args[1]);
  }
  if (verb != "run") {
    errorOut(ctx, "Unknown restore subcommand: " + verb);
    return 1;
  }
  if (args.size() < 2) {
    errorOut(ctx,
             "Usage: corvane restore run <set-name> [--output <dir>] [--version <ts-ms>] [--pitr <iso-8601>] "
             "[--replace]");
    return 1;
  }
  RestoreRunOptions options;
  options.name = args[1];
  std::optional<std::string> output;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--replace") {
      options.replace = true;
    } else if (a == "--output" && hasValue) {
      output = args[++i];
    } else if (a == "--version" && hasValue) {
      options.version = args[++i];
    } else if (a == "--pitr" && hasValue) {
      options.pitr = args[++i];
    }
  }
  if (output) options.outputFolder = *output;
  return restoreRunCli(ctx, options);
}

}  // namespace corvane
