#pragma once
// Pieces shared by UpdaterService's files: how a flow ends early, the
// version-text check, and the safe join of an archive entry's name.
// Internal to the update library.

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::update_flows {

// A step ends a flow early by this after sending its own error event.
struct FlowEnded {};

// The version text names files: only plain characters, never a path.
void checkVersionText(const std::string& version);

// The path inside `root` that an archive entry named `name` is written to,
// with "\\" and "/" both read as separators; none when the name is empty,
// absolute ("/x", "\\x", "C:x", "C:\\x"), or leads out of `root` once "."
// and ".." are applied.
std::optional<std::filesystem::path> entryTarget(const std::filesystem::path& root, const std::string& name);

}  // namespace corvane::update_flows
