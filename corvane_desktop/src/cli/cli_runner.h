#pragma once
// CliRunner: the command-line tool. run() takes the process arguments
// (without the program name), removes every "--json" (JSON output), loads
// the settings, builds the account client, tries to unlock the data key
// from the machine keystore, and dispatches the first remaining argument to
// its command handler inside a guard that turns any escaping exception into
// {"error": "<exception text>"} and exit code 1.
//
// One command per process; blocking; call from the main thread. Output goes
// to the given stream (standard output in the executable).

#include <ostream>
#include <string>
#include <vector>

namespace corvane {

class CliRunner {
 public:
  static int run(const std::vector<std::string>& args, std::ostream& out);
};

}  // namespace corvane
