// `restore list <set-name>` and `restore run <set-name> [--output <dir>]
// [--version <ts-ms>] [--pitr <iso-8601>] [--replace]`: argument checks and
// option parsing; the work is in restore_list_command.cpp and
// restore_run_command.cpp. A file restore point needs --output (checked
// once the restore point is known); a SQL Server one is restored into the
// server and takes --pitr and --replace instead.
#include "cli/cli_options.h"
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
    parseCommandOptions(args, 2, {}, "corvane restore list <set-name>").requireNoPositional();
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
  // Every option checked before anything is listed or restored: a value
  // left off (--pitr at the end) or a misspelt option is refused, never
  // skipped into a restore of the newest point.
  const ParsedOptions parsed = parseCommandOptions(
      args, 2, {{"--output"}, {"--version"}, {"--pitr"}, {"--replace", false}},
      "corvane restore run <set-name> [--output <dir>] [--version <ts-ms>] [--pitr <iso-8601>] [--replace]");
  parsed.requireNoPositional();
  RestoreRunOptions options;
  options.name = args[1];
  options.replace = parsed.has("--replace");
  options.version = parsed.value("--version");
  options.pitr = parsed.value("--pitr");
  if (std::optional<std::string> output = parsed.value("--output")) options.outputFolder = *output;
  return restoreRunCli(ctx, options);
}

}  // namespace corvane
