/*
 * Resolves a secret from the environment when the option is absent, from one input line for "-",
 * and otherwise from the literal value.
 */
#include "cli/secret_option.h"

#include <cstdlib>
#include <istream>
#include <ostream>

#include "common/errors.h"

namespace corvane {

std::optional<std::string> resolveSecret(const SecretSource& source, const std::optional<std::string>& given,
                                         std::istream& in, std::ostream& warnings) {
  if (!given) {
    const char* value = std::getenv(source.environment.c_str());
    // A variable set to nothing counts as unset: the caller gets nullopt, not an empty secret.
    if (value && *value) return std::string(value);
    return std::nullopt;
  }
  if (*given == "-") {
    std::string line;
    if (!std::getline(in, line) || line.empty()) {
      throw InvalidArgumentError(source.option + " -: nothing was read from standard input");
    }
    // getline drops the '\n' but keeps the '\r' of a CRLF line end, which would otherwise become
    // part of the secret.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  warnings << "Warning: the value of " << source.option
           << " on the command line is visible to other processes on this machine; pass " << source.option
           << " - to read it from standard input, or set " << source.environment << " instead.\n";
  return given;
}

}  // namespace corvane
