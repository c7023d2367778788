#pragma once
// Where the system keeps its files. The design speaks of two Windows folders;
// this module is the one place that maps them to this machine:
//  - the machine-wide folder (%PROGRAMDATA% on Windows): $PROGRAMDATA when set,
//    else /var/lib. The database and the machine keystore live in
//    <machine-wide>/Corvane.
//  - the user's application-support folder: $XDG_DATA_HOME when set, else
//    ~/.local/share. Key files and run logs live in <app-support>/Corvane.
// Tests and demos point both variables at scratch folders.
//
// The user's own folders, as the AI-asset scanner and the restore root read
// them (each nothing when it cannot be told):
//  - the user profile (%USERPROFILE%): $USERPROFILE, else $HOME;
//  - the roaming application data (%APPDATA%): $APPDATA, else
//    $XDG_CONFIG_HOME, else <profile>/.config;
//  - the local application data (%LOCALAPPDATA%): $LOCALAPPDATA, else
//    <profile>/.local/share.

#include <filesystem>
#include <optional>

namespace corvane::paths {

std::filesystem::path programDataDir();
std::filesystem::path applicationSupportDir();

// <machine-wide>/Corvane
std::filesystem::path machineDataDir();
// <app-support>/Corvane
std::filesystem::path userDataDir();

std::optional<std::filesystem::path> userProfileDir();
std::optional<std::filesystem::path> roamingAppDataDir();
std::optional<std::filesystem::path> localAppDataDir();

}  // namespace corvane::paths
