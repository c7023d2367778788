#include "cli/cli_runner.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>

#include "cli/cli_context.h"
#include "cli/cli_output.h"
#include "cli/command_grammar.h"
#include "cli/commands.h"
#include "cli/usage_text.h"
#include "cli/visible_output.h"
#include "common/visible_text.h"
#include "runtime/debug_lines.h"
#include "runtime/run_log.h"
#include "services/keys/encryption_key_service.h"

namespace corvane {

namespace {

using Handler = std::function<int(CliContext&, const CliArgs&)>;

struct Command {
  const char* name;
  std::vector<const char*> aliases;
  Handler handler;  // empty: the command's subsystem is not part of this build
};

int helpCommand(CliContext& ctx, const CliArgs&) {
  printUsage(ctx.out());
  return 0;
}

// In dispatch order; the first row whose name or alias equals the command
// (exactly, case-sensitive) runs.
const std::vector<Command>& dispatchTable() {
  static const std::vector<Command> table = {
      {"status", {}, statusCommand},
      {"backup", {}, backupCommand},
      {"restore", {}, restoreCommand},
      {"devices", {}, devicesCommand},
      {"sets", {}, setsCommand},
      {"users", {}, usersCommand},
      {"notifications", {}, notificationsCommand},
      {"config", {}, configCommand},
      {"update", {}, updateCommand},
      {"install-service", {}, installServiceCommand},
      {"uninstall-service", {}, uninstallServiceCommand},
      {"start-service", {}, startServiceCommand},
      {"stop-service", {}, stopServiceCommand},
      {"service-status", {}, serviceStatusCommand},
      {"selftest", {}, selftestCommand},
      {"encryption", {}, encryptionCommand},
      {"hyperv", {}, hypervCommand},
      {"connectivity", {}, connectivityCommand},
      {"logs", {}, logsCommand},
      {"ai-assets", {"ai"}, aiAssetsCommand},
      {"assistant", {"ask"}, assistantCommand},
      {"reports", {}, reportsCommand},
      {"usage-report", {"usage"}, usageReportCommand},
      {"schedule", {}, scheduleCommand},
      {"version", {}, versionCommand},
      {"help", {"--help", "-h"}, helpCommand},
  };
  return table;
}

const Command* findCommand(const std::string& word) {
  for (const Command& c : dispatchTable()) {
    if (word == c.name) return &c;
    for (const char* alias : c.aliases)
      if (word == alias) return &c;
  }
  return nullptr;
}

int dispatch(CliContext& ctx, const std::string& word, const CliArgs& rest) {
  // Arguments the command does not take end it before anything runs.
  if (const Command* command = findCommand(word); command && command->handler) {
    checkCommandArguments(command->name, rest);
  }
  // A command that only reads still works on a database that cannot be
  // written; what it would record there is left out, said once here.
  std::optional<LocalDb::ReadingSuffices> readingSuffices;
  if (commandOnlyReadsDatabase(word, rest)) readingSuffices.emplace();
  ctx.reloadSettings();
  if (const Database& db = ctx.db().db(); !db.cannotWriteBecause().empty()) {
    std::cerr << "Note: the database " << oneLineText(db.path()) << " cannot be written: "
              << oneLineText(db.cannotWriteBecause())
              << ". It was opened for reading only: this command works from what it holds and records nothing in it."
              << std::endl;
  }
  ctx.buildApiClient();
  // A machine without a keystore or key setup simply stays locked; commands
  // that need the key report that themselves.
  try {
    ctx.keys().unlockFromServiceKeystore();
  } catch (const std::exception& e) {
    std::cerr << "CliRunner: keystore unlock failed: " << oneLineText(e.what()) << std::endl;
  }

  const Command* command = findCommand(word);
  if (!command) {
    errorOut(ctx, "Unknown command: " + word);
    printUsage(ctx.out());
    return 1;
  }
  if (!command->handler) {
    // Listed in the usage text, but its subsystem is not in this build:
    // say so instead of pretending to have done anything.
    errorOut(ctx, "The " + std::string(command->name) + " command is not available in this build");
    return 1;
  }
  return command->handler(ctx, rest);
}

}  // namespace

int CliRunner::run(const std::vector<std::string>& args, std::ostream& out) {
  // Whatever a command or a service prints, names and server texts included,
  // reaches the terminal made visible (visible_output.h).
  VisibleOutputScope visibleOut(out);
  VisibleOutputScope visibleErr(std::cerr);
  if (args.empty()) {
    printUsage(out);
    return 1;
  }
  const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
  CliArgs rest;
  for (const std::string& a : args)
    if (a != "--json") rest.push_back(a);
  if (rest.empty()) {
    printUsage(out);
    return 1;
  }
  const std::string word = rest.front();
  rest.erase(rest.begin());
  // "--help" (or "-h") after any command or mode prints its usage and runs
  // nothing: a command that changes things never starts on a request for help.
  if (std::find_if(rest.begin(), rest.end(), [](const std::string& a) { return a == "--help" || a == "-h"; }) !=
      rest.end()) {
    printCommandUsage(out, word);
    return 0;
  }

  CliContext ctx(json, out);
  // Debug trails of the services ("[RESTORE-DEBUG]", "[REPORT-RETRY]") go to
  // a run log of this command ("cli-<ms>.log" beside the runs' logs, opened
  // at the first line), not to the user's terminal.
  DebugLineRunLog debugLog("cli");
  try {
    return dispatch(ctx, word, rest);
  } catch (const std::exception& e) {
    errorOut(ctx, exceptionText(e));
    return 1;
  } catch (...) {
    errorOut(ctx, "unknown error");
    return 1;
  }
}

}  // namespace corvane
