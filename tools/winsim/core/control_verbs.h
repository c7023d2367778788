#pragma once
// Control verbs every program of the simulated host takes under its own
// name (`hvsim knob ...`, `srvsim put-file ...`) and `winsim` too, so a
// person at a shell can do what a test fixture does:
//
//   knob NAME [--params JSON-object] [--times N]   add a fault on cue
//   knob --list | --clear                          show or remove every knob
//   put-file --path <Windows path> (--bytes N [--seed S] | --text T | --from FILE)
//                                                  a file on a simulated volume
//   journal [--tail N]                             the calls answered, one JSON line each
//
// A wrong argument exits 2 with a message naming it and changes nothing.
// Each returns the exit code; `prefix` ("hvsim", "winsim") starts messages.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/sim_root.h"

namespace winsim {

int knobVerb(const SimRoot& root, const std::vector<std::string>& args, const std::string& prefix, std::ostream& out,
             std::ostream& err);
int putFileVerb(const SimRoot& root, const std::vector<std::string>& args, const std::string& prefix,
                std::ostream& out, std::ostream& err);
int journalVerb(const SimRoot& root, const std::vector<std::string>& args, const std::string& prefix,
                std::ostream& out, std::ostream& err);

// Runs one of the verbs above when args[0] names it; nullopt otherwise.
std::optional<int> runSharedVerb(const SimRoot& root, const std::vector<std::string>& args, const std::string& prefix,
                                 std::ostream& out, std::ostream& err);

// The lines of the verbs above for a program's --help.
const char* sharedVerbsHelp();

// A whole non-negative decimal number, or nullopt ("12", not "-1", "1e3" or "").
std::optional<std::uint64_t> parseCount(const std::string& text);

}  // namespace winsim
