#pragma once
// The simulated "vssadmin list writers": a banner, then one block per VSS
// writer (name, id, instance id, state, last error), CRLF line ends. Knobs
// give the shapes a parser must survive.
//
// Pure function; any thread.

#include <string>
#include <vector>

#include "wbadmin_sim.h"

namespace corvane::wsbsim {

struct VssadminKnobs {
  int exitCode = 0;                 // non-zero: an error text and no writers
  bool unstableWriter = false;      // the registry writer "[5] Waiting for completion"
  bool twoNamesInARow = false;      // a block whose state line is missing
  bool stateLineFirst = false;      // a state line before the first name
  bool quoteInName = false;         // a writer named "O'Brien Writer"
};

ToolAnswer runVssadmin(const std::vector<std::string>& args, const VssadminKnobs& knobs);

}  // namespace corvane::wsbsim
