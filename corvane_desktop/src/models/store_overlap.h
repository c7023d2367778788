#pragma once
// Whether a set's folder destination and its sources overlap: a store inside
// a folder it backs up would be backed up by every run (each run carrying all
// the earlier ones), and a source inside the store is the store's own files.
// Paths are compared after resolving what exists of them (links, "..").
//
// Pure apart from reading the file system's links; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// True when `inner` is `outer` or lies below it.
bool pathIsWithin(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Why the folder destination `store` cannot serve these sources: "the
// destination folder <store> is inside the source <source>; every run would
// back up the store itself" or "the source <source> is inside the
// destination folder <store>". None when they do not overlap.
std::optional<std::string> storeOverlapProblem(const std::vector<std::string>& sources, const std::string& store);

}  // namespace corvane
