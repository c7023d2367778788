#pragma once
// Where the system keeps its files. The design speaks of two Windows folders;
// this module is the one place that maps them to this machine:
//  - the machine-wide folder (%PROGRAMDATA% on Windows): $PROGRAMDATA when set,
//    else /var/lib. The database and the machine keystore live in
//    <machine-wide>/Corvane.
//  - the user's application-support folder: $XDG_DATA_HOME when set, else
//    ~/.local/share. Key files and run logs live in <app-support>/Corvane.
// Tests and demos point both variables at scratch folders.

#include <filesystem>

namespace corvane::paths {

std::filesystem::path programDataDir();
std::filesystem::path applicationSupportDir();

// <machine-wide>/Corvane
std::filesystem::path machineDataDir();
// <app-support>/Corvane
std::filesystem::path userDataDir();

}  // namespace corvane::paths
