/*
 * Builds the answer of "vssadmin list writers" from the knobs alone. The lines are collected in
 * order, starting with the banner, which error answers carry too, and are joined with CRLF at each
 * return.
 */
#include "vssadmin_sim.h"

#include "wbadmin_internal.h"

namespace corvane::wsbsim {

ToolAnswer runVssadmin(const std::vector<std::string>& args, const VssadminKnobs& knobs) {
  ToolAnswer a;
  std::vector<std::string> lines = {"vssadmin 1.1 - Volume Shadow Copy Service administrative command-line tool",
                                    "(C) Copyright 2001-2013 Microsoft Corp.", ""};
  // Exactly two arguments in any case: "List Writers" passes, while "list" alone or a third
  // argument gives exit code 1. This comes first, so a wrong command gives 1 whatever
  // knobs.exitCode says.
  if (args.size() != 2 || detail::lower(args[0]) != "list" || detail::lower(args[1]) != "writers") {
    lines.push_back("Error: Invalid command.");
    a.exitCode = 1;
    a.out = detail::crlf(lines);
    return a;
  }
  if (knobs.exitCode != 0) {
    lines.push_back("Error: A Volume Shadow Copy Service component encountered an unexpected error.");
    a.exitCode = knobs.exitCode;
    a.out = detail::crlf(lines);
    return a;
  }
  struct W {
    std::string name, state;
    bool stateLine = true;
  };
  std::vector<W> writers = {{"Task Scheduler Writer", "[1] Stable"},
                            {"System Writer", "[1] Stable"},
                            {"Registry Writer", knobs.unstableWriter ? "[5] Waiting for completion" : "[1] Stable"},
                            {"COM+ REGDB Writer", "[1] Stable"}};
  // Goes in second place, so that a writer with a state follows. A parser that pairs names and
  // states by order would give ASR Writer the state of System Writer.
  if (knobs.twoNamesInARow) writers.insert(writers.begin() + 1, W{"ASR Writer", "", false});
  if (knobs.quoteInName) writers.push_back({"O'Brien Writer", "[1] Stable"});
  if (knobs.stateLineFirst) lines.push_back("   State: [1] Stable");
  lines.push_back("Waiting for responses.");
  lines.push_back("These may be delayed if a shadow copy is being prepared.");
  lines.push_back("");
  int n = 0;
  for (const W& w : writers) {
    ++n;
    lines.push_back("Writer name: '" + w.name + "'");
    // Adding 10 keeps the suffix at two digits, so the last group has its 12 digits. With at most
    // six writers it runs from 11 to 16. It follows the position, so an inserted writer shifts the
    // ids of those after it.
    lines.push_back("   Writer Id: {e8132975-6f93-4464-a53e-1050253ae2" + std::to_string(10 + n) + "}");
    lines.push_back("   Writer Instance Id: {a2f6e6e3-8e0c-4b1c-9b9e-0000000000" + std::to_string(10 + n) + "}");
    if (w.stateLine) lines.push_back("   State: " + w.state);
    lines.push_back("   Last error: No error");
    lines.push_back("");
  }
  a.out = detail::crlf(lines);
  return a;
}

}  // namespace corvane::wsbsim
