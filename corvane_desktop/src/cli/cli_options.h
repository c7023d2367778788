#pragma once
// The options of one command, read the same way by every command that takes
// them: "--name value" for an option that takes a value (a later occurrence
// replaces an earlier one), "--name" alone for a switch. An option that takes
// a value but stands last, or is followed by another option of the command,
// and an argument beginning with "--" that the command does not know, are a
// usage error (CliUsageError, "<what went wrong>. Usage: <usage>") raised
// before the command changes anything; the frame prints it and exits 1.
// Arguments that are not options are kept, in order, as positional ones.
//
// Stateless; any thread.

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli_context.h"

namespace corvane {

class CliUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  std::string name;  // with its dashes: "--output"
  bool takesValue = true;
};

struct ParsedOptions {
  std::map<std::string, std::string> values;  // options with a value: the last one given
  std::set<std::string> switches;             // switches given
  std::vector<std::string> order;             // every option given, in order (repeats too)
  std::vector<std::string> positional;

  std::optional<std::string> value(const std::string& name) const;
  bool has(const std::string& name) const { return switches.count(name) > 0; }
  // Raises the usage error "Unexpected argument <first positional>" when
  // any were given.
  void requireNoPositional() const;

  std::string usage;
};

// Reads args[from...] by `spec`; `usage` is the command's usage line.
ParsedOptions parseCommandOptions(const CliArgs& args, std::size_t from, const std::vector<OptionSpec>& spec,
                                  const std::string& usage);

}  // namespace corvane
