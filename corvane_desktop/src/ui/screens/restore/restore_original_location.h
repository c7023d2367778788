#pragma once
// Where "Original location" puts each restored file: beside its own include
// root. A file's stored relative path begins with its root's label (the
// root's folder name, or "<name> (2)" for a second root of that name:
// uniqueRootLabels, with "\" read as "/" so Windows roots are named alike);
// the file goes under that root's parent with the root's own folder name,
// so /a/Photos/x and /b/Photos/y come back to /a/Photos/x and /b/Photos/y.
// A root without a name ("/", "C:\") takes its files' paths under itself.
// A first segment that matches no root makes the mode unavailable, and so
// does a restore point without include paths.
//
// planOriginalLocation is pure; countExistingTargets reads the file system
// (call it on a worker). Any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/restore/file_tree.h"

namespace corvane::ui {

// One include root's share of the restore: the runner writes `files`
// (their relative paths rewritten to begin with the root's own folder name)
// into `targetFolder`.
struct OriginalRootTarget {
  std::string root;
  std::string targetFolder;
  std::vector<FileTreeNode> files;
};

struct OriginalLocationPlan {
  std::vector<OriginalRootTarget> targets;  // include-path order; roots with files only
  std::optional<std::string> unavailable;   // why the mode cannot be used
};

inline constexpr const char* kNoOriginalLocationMessage = "Cannot determine original location";

OriginalLocationPlan planOriginalLocation(const std::vector<std::string>& includePaths,
                                          const std::vector<FileTreeNode>& files);

// The parent of an include root, split at "\" when the root holds one and at
// "/" otherwise: C:\Users\me\Documents gives C:\Users\me, /home/me/docs
// /home/me, /docs "/", C:\Data "C:\", a one-piece root itself.
std::string parentOfRoot(const std::string& root);

// Where one planned file lands.
std::string targetPathOf(const OriginalRootTarget& target, const FileTreeNode& file);

// Why the planned folders must not be written to, if they must not: each
// include root comes from the restore point's manifest, which the restore
// does not trust, so a root that is not a full path on this computer (it
// would land in the process's working folder) or that holds a "." or ".."
// component (it would name a folder other than the one it spells) makes the
// mode unavailable. None when every root is a plain full path.
std::optional<std::string> refusedOriginalRoots(const OriginalLocationPlan& plan);

// How many planned files already exist where they would land.
std::int64_t countExistingTargets(const OriginalLocationPlan& plan);

}  // namespace corvane::ui
