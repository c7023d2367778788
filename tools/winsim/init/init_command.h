#pragma once
// The verbs of the `winsim` program, the simulated host's own tool (the
// family programs have theirs: `hvsim add-vm`, `srvsim sql add-db`, ...).
// Each prints its errors on standard error, starting "winsim <verb>: " and
// naming the argument at fault, and changes nothing when it refuses.

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace winsim {

// `winsim init DIR [--families hvsim,srvsim,tasksim]`: lays out a new host
// in an empty or new folder and prints the shell lines that use it. The
// family programs are taken from `binaryDir`. Returns the exit code.
int initCommand(const std::vector<std::string>& args, const std::filesystem::path& binaryDir, std::ostream& out,
                std::ostream& err);

// `winsim env [DIR]`: the same lines for a host already laid out.
int envCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// `winsim knob NAME [--params JSON] [--times N] | --list | --clear`.
int knobCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// `winsim put-file --path <Windows path> (--bytes N [--seed S] | --text T | --from FILE)`.
int putFileCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The usage text of `winsim --help`.
const char* winsimUsage();

}  // namespace winsim
