/*
 * Keeps the argument rules of the tool in one constant table and answers two questions from it
 * before a handler starts: whether the words given are acceptable, and whether the command can
 * work on a database opened for reading. Rows are found by command name and verb. The row found
 * goes to the shared option reader, and the arguments left over are counted against its limit. A
 * refusal leaves as an exception, which CliRunner prints with exit code 1 before it reloads
 * settings or unlocks the key. Rows whose handler reads its own arguments, and words that lead to
 * no row, pass unchecked.
 */
#include "cli/command_grammar.h"

#include <algorithm>

namespace corvane {

namespace {

constexpr std::size_t kAny = CommandGrammar::kAnyNumber;

// The second field is takesValue: with true, the option reader refuses the option when nothing
// usable follows it, as in "Option --type needs a value".
OptionSpec value(const char* name) { return OptionSpec{name, true}; }
OptionSpec flag(const char* name) { return OptionSpec{name, false}; }

// A row that only says the verb exists. Its limit, options and usage stay at their defaults
// because checkCommandArguments returns before it looks at them.
CommandGrammar own(const char* command, const char* verb) {
  return CommandGrammar{.command = command, .verb = verb, .handlerReads = true};
}

// Works on its own copy, so it can wrap a plain row as well as one from own(). The two marks are
// independent: `restore run` carries both, `sets list` only this one.
CommandGrammar reader(CommandGrammar grammar) {
  grammar.onlyReadsDatabase = true;
  return grammar;
}

}  // namespace

const std::vector<CommandGrammar>& commandGrammar() {
  // The elevated relaunch of the service commands hands its result back
  // through a file it names.
  const std::vector<OptionSpec> serviceOptions{value("--result-file")};
  // Built once, at the first call, and constant afterwards, so pointers to its rows stay valid.
  // Rows are filled by position and depend on the field order of CommandGrammar. The number is an
  // upper limit only: `backup start` without a name passes here and is left to its handler. A new
  // verb needs a row of its own, or its arguments go unchecked.
  static const std::vector<CommandGrammar> table = {
      {"status", "", 0, {}, "corvane status"},
      {"devices", "", 0, {}, "corvane devices"},
      {"devices", "new-id", 0, {flag("--confirm")}, "corvane devices new-id --confirm"},
      {"version", "", 0, {}, "corvane version"},
      {"backup", "start", 1, {}, "corvane backup start <name>"},
      {"backup", "run", 1, {}, "corvane backup run <name>"},
      {"backup", "list", 1, {}, "corvane backup list [N]"},
      {"backup", "stop", 0, {}, "corvane backup stop"},
      reader(own("restore", "list")),
      reader(own("restore", "run")),
      reader({"sets", "list", 0, {}, "corvane sets list"}),
      own("sets", "create"),
      {"sets", "email", 2, {}, "corvane sets email <name> <on|off|only-on-failure>"},
      {"sets", "bandwidth", 2, {}, "corvane sets bandwidth <name> <kbps|off>"},
      {"sets", "delete", 1, {}, "corvane sets delete <name>"},
      {"sets", "take-over", 1, {flag("--confirm")}, "corvane sets take-over <name> --confirm"},
      {"hyperv", "status", 0, {}, "corvane hyperv status"},
      {"hyperv", "list", 0, {}, "corvane hyperv list"},
      // The words of the set's name, joined.
      {"hyperv", "backup", kAny, {}, "corvane hyperv backup <name>"},
      own("hyperv", "cleanup-checkpoints"),
      {"connectivity", "", 0, {}, "corvane connectivity test"},
      {"connectivity", "test", 0, {}, "corvane connectivity test"},
      {"logs", "list", 1, {}, "corvane logs list [setId]"},
      {"logs", "show", 1, {}, "corvane logs show <path>"},
      {"ai-assets", "scan", 0, {}, "corvane ai-assets scan"},
      {"ai-assets", "list", 0, {value("--type"), value("--provider")}, "corvane ai-assets list [--type T] [--provider P]"},
      {"ai-assets", "status", 0, {}, "corvane ai-assets status"},
      {"ai-assets", "connect", 0, {value("--provider"), value("--api-key"), value("--name"), value("--endpoint")},
       "corvane ai-assets connect --provider <p> --api-key <k> [--name <n>] [--endpoint <url>]"},
      {"ai-assets", "connections", 2, {}, "corvane ai-assets connections [list|delete <id>]"},
      {"ai-assets", "backup", 0, {value("--connection"), value("--index")},
       "corvane ai-assets backup --connection <id> --index <name>"},
      {"ai-assets", "snapshots", 0, {value("--asset")}, "corvane ai-assets snapshots --asset <id>"},
      {"ai-assets", "restore", 0,
       {value("--connection"), value("--to"), value("--snapshot-file"), value("--from-snapshot"), value("--asset")},
       "corvane ai-assets restore --connection <id> --to <new-name> [--snapshot-file <path>] [--from-snapshot <id> "
       "--asset <id>]"},
      {"assistant", "ask", kAny, {value("--session"), value("--model")},
       "corvane assistant ask \"<question>\" [--session <id>] [--model sonnet|opus]"},
      {"assistant", "", kAny, {value("--session"), value("--model")},
       "corvane assistant \"<question>\" [--session <id>] [--model sonnet|opus]"},
      {"schedule", "", 0, {}, "corvane schedule list"},
      {"schedule", "list", 0, {}, "corvane schedule list"},
      {"reports", "", 0, {}, "corvane reports list [N]"},
      {"reports", "list", 1, {}, "corvane reports list [N]"},
      {"reports", "retry-pending", 0, {}, "corvane reports retry-pending"},
      {"reports", "show", 1, {}, "corvane reports show <id>"},
      {"reports", "send", 2, {}, "corvane reports send <id> [emails]"},
      {"usage-report", "show", 2, {}, "corvane usage-report show <weekly|monthly> [start-date]"},
      {"usage-report", "send", 3, {}, "corvane usage-report send <weekly|monthly> [emails] [start-date]"},
      {"notifications", "list", 0, {}, "corvane notifications list"},
      {"notifications", "add", 1, {}, "corvane notifications add <email>"},
      {"notifications", "remove", 1, {}, "corvane notifications remove <email>"},
      {"notifications", "test", 0, {}, "corvane notifications test"},
      {"users", "list", 0, {}, "corvane users list"},
      {"users", "invite", 2, {}, "corvane users invite <email> <role>"},
      {"users", "remove", 1, {}, "corvane users remove <email>"},
      {"users", "role", 2, {}, "corvane users role <email> <role>"},
      {"install-service", "", 0, serviceOptions, "corvane install-service"},
      {"uninstall-service", "", 0, serviceOptions, "corvane uninstall-service"},
      {"start-service", "", 0, serviceOptions, "corvane start-service"},
      {"stop-service", "", 0, serviceOptions, "corvane stop-service"},
      {"service-status", "", 0, serviceOptions, "corvane service-status"},
      {"encryption", "status", 0, {}, "corvane encryption status"},
      {"selftest", "encryption", 0, {}, "corvane selftest encryption"},
      {"selftest", "service", 0, {flag("--confirm"), flag("--force")}, "corvane selftest service --confirm [--force]"},
      {"selftest", "hyperv", 0, {value("--vm"), flag("--confirm")}, "corvane selftest hyperv --vm <name> --confirm"},
      {"selftest", "", 0, {flag("--all"), flag("--confirm"), flag("--force"), value("--vm")},
       "corvane selftest --all [--confirm]"},
      {"config", "get", 1, {}, "corvane config get <key>"},
      {"config", "set", 2, {}, "corvane config set <key> <value>"},
      {"update", "", 0, {}, "corvane update check"},
      {"update", "check", 0, {}, "corvane update check"},
      {"update", "install", 0, {}, "corvane update install"},
      {"update", "diagnose", 0, {}, "corvane update diagnose"},
      {"update", "log", 0, {}, "corvane update diagnose"},
      // Help prints the usage whatever follows it.
      own("help", ""),
  };
  return table;
}

void checkCommandArguments(const std::string& command, const CliArgs& args) {
  const std::vector<CommandGrammar>& table = commandGrammar();
  const CommandGrammar* chosen = nullptr;
  // Index of the first word to check: 1 once a verb has been recognized, so that the verb is not
  // counted as an argument.
  std::size_t from = 0;
  auto find = [&](const std::string& verb) {
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const CommandGrammar& g) { return g.command == command && g.verb == verb; });
    return it == table.end() ? nullptr : &*it;
  };
  if (!args.empty()) {
    // A verb counts only as the first word. `assistant ask why` finds the "ask" row, while
    // `assistant why` finds none here and falls to the row without a verb.
    chosen = find(args.front());
    if (chosen) from = 1;
  }
  if (!chosen) {
    // The command without a verb; a word that is no verb of a command that
    // has verbs is left to the handler, which names its verbs.
    const CommandGrammar* bare = find("");
    const bool hasVerbs = std::any_of(table.begin(), table.end(),
                                      [&](const CommandGrammar& g) { return g.command == command && !g.verb.empty(); });
    // For example, `status extra` is checked against the bare row, as status has no verbs, and is
    // refused with "Unexpected argument extra". `devices extra` goes to the handler, because
    // devices has the verb new-id and its bare row takes no free words.
    const bool wordIsArgument = args.empty() || args.front().rfind("-", 0) == 0 || !hasVerbs ||
                                (bare && bare->maxArguments == CommandGrammar::kAnyNumber);
    if (wordIsArgument) chosen = bare;
  }
  // No row is also possible for an option in first place: `config --x` asks for a bare row, and
  // config has none.
  if (!chosen || chosen->handlerReads) return;
  // "--tray-only" is an option of the whole program (alone it opens the
  // window); after a command it changes nothing, as "--json" is taken anywhere.
  std::vector<OptionSpec> options = chosen->options;
  // Added to a copy, since the table is shared and constant.
  options.push_back(OptionSpec{"--tray-only", false});
  // Runs before the count, so an option error is reported ahead of a surplus argument.
  const ParsedOptions parsed = parseCommandOptions(args, from, options, chosen->usage);
  // With a limit of 1, `backup list 5 6` leaves two arguments; 2 > 1, and element 1, the "6", is
  // the first one too many. The size comparison also keeps that index in range.
  if (chosen->maxArguments != CommandGrammar::kAnyNumber && parsed.positional.size() > chosen->maxArguments) {
    throw CliUsageError("Unexpected argument " + parsed.positional[chosen->maxArguments] + ". Usage: " +
                        chosen->usage);
  }
}

// Compares the word as typed, before any alias is resolved; the commands marked so far, sets and
// restore, have no aliases.
bool commandOnlyReadsDatabase(const std::string& command, const CliArgs& args) {
  // Without this, front() would be called on an empty list. A bare command therefore never counts
  // as reading only.
  if (args.empty()) return false;
  const std::vector<CommandGrammar>& table = commandGrammar();
  // The verb must come first: with an option ahead of it, `sets list` is not recognized and the
  // answer is false.
  return std::any_of(table.begin(), table.end(), [&](const CommandGrammar& g) {
    return g.command == command && g.verb == args.front() && g.onlyReadsDatabase;
  });
}

}  // namespace corvane
