/*
 * Sorts a command's arguments, in one pass from left to right, into values, switches and
 * positional words by exact match with the command's option list. The result carries the usage
 * line, so requireNoPositional can later refuse in the same form as the parser.
 */
#include "cli/cli_options.h"

#include <algorithm>

namespace corvane {

std::optional<std::string> ParsedOptions::value(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

void ParsedOptions::requireNoPositional() const {
  if (!positional.empty()) throw CliUsageError("Unexpected argument " + positional.front() + ". Usage: " + usage);
}

ParsedOptions parseCommandOptions(const CliArgs& args, std::size_t from, const std::vector<OptionSpec>& spec,
                                  const std::string& usage) {
  // The pointer returned points into `spec`, so it holds only while that list is unchanged; null
  // means the word is no option of this command.
  auto find = [&](const std::string& word) -> const OptionSpec* {
    auto it = std::find_if(spec.begin(), spec.end(), [&](const OptionSpec& o) { return o.name == word; });
    return it == spec.end() ? nullptr : &*it;
  };
  auto refuse = [&](const std::string& problem) -> CliUsageError {
    return CliUsageError(problem + ". Usage: " + usage);
  };
  ParsedOptions parsed;
  parsed.usage = usage;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& word = args[i];
    const OptionSpec* option = find(word);
    if (!option) {
      // "-" alone is a value (a secret read from standard input), not an option.
      if (word.rfind("--", 0) == 0) throw refuse("Unknown option " + word);
      parsed.positional.push_back(word);
      continue;
    }
    parsed.order.push_back(word);
    if (!option->takesValue) {
      parsed.switches.insert(word);
      continue;
    }
    // Another option of the command is never taken for a missing value.
    if (i + 1 >= args.size() || find(args[i + 1])) throw refuse("Option " + word + " needs a value");
    // Stepping past the value keeps it from being read again as a positional word: "--output dir
    // x" stores "dir" and leaves "x" positional.
    parsed.values[word] = args[++i];
  }
  return parsed;
}

}  // namespace corvane
