#pragma once
// Removal of temporary files that a process which died mid-write left behind
// (a half-built pack, a spool). A file counts as left behind when its name
// matches and it was not modified for `age`: files of a run still writing
// keep a recent modification time, so they are never touched. With
// `ownerGone`, a matching file whose name it says belongs to a writer that
// is gone (temporary_owner.h) is left behind at once, whatever its age.
//
// Blocking; best effort: every failure is logged and skipped. Cost: one
// listing of `folder` (not recursive) and one stat per file.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace corvane {

// Returns how many files were removed.
int removeStaleFiles(const std::filesystem::path& folder, const std::function<bool(const std::string&)>& nameMatches,
                     std::chrono::hours age,
                     const std::function<bool(const std::string&)>& ownerGone = nullptr);

}  // namespace corvane
