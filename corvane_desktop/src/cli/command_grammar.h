#pragma once
// What every command of the tool takes, in one table: for each command (and
// each verb of it) the options it knows, whether each takes a value, and how
// many arguments may follow the verb. The frame checks a command's arguments
// against it before the handler runs (CliRunner), with the one option reader
// of cli_options.h: an unknown option, an option left without its value and
// an argument more than the command takes end the command with the usage
// error (exit 1) before anything runs. A command whose handler reads its own
// options with that reader (`restore run`, `sets create`, ...) is left to it;
// a verb the table does not know is left to the handler, which refuses it.
//
// Stateless; any thread.

#include <cstddef>
#include <string>
#include <vector>

#include "cli/cli_context.h"
#include "cli/cli_options.h"

namespace corvane {

struct CommandGrammar {
  std::string command;  // the command's name, as the dispatch table has it
  std::string verb;     // "" : the command without a verb (or its default verb)
  std::size_t maxArguments = 0;  // after the verb; kAnyNumber: no limit
  std::vector<OptionSpec> options;
  std::string usage;            // the usage line the error ends with
  bool handlerReads = false;    // the handler reads its arguments itself
  // The command only reads the machine database: when the database cannot
  // be written it still works, from a database opened for reading.
  bool onlyReadsDatabase = false;
  static constexpr std::size_t kAnyNumber = static_cast<std::size_t>(-1);
};

// Every command's grammar, in the order of the usage text.
const std::vector<CommandGrammar>& commandGrammar();

// Raises CliUsageError when `args` (after the command word, without the
// global "--json") are not what `command` takes.
void checkCommandArguments(const std::string& command, const CliArgs& args);

// True when `command` with `args` (its verb first) only reads the machine
// database (`sets list`, `restore list`, `restore run`).
bool commandOnlyReadsDatabase(const std::string& command, const CliArgs& args);

}  // namespace corvane
