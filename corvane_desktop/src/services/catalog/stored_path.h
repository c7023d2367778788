#pragma once
// The one path rule of file backups and restores. A manifest records each
// file's path relative to its include root's parent as text; a restore
// splits it at "\" and "/" (paths backed up on Windows restore into the same
// folders here) and refuses what could leave the target folder. A backup
// asks the same rule before it stores a file, so a file it reports as
// stored always restores to its own path:
//  - storedPathComponents() is what a restore writes to: the components of
//    a stored relative path, refusing an absolute path, a drive ("C:..."),
//    a ".." component, an empty path, a path without a file name or a NUL
//    character, with a message that names the reason;
//  - unrestorableReason() is what a backup refuses: a path (with "/"
//    between its components, as the scan forms it) that the restore would
//    refuse, or whose names hold a "\" that the restore would take for a
//    folder separator (a file "a\b.txt" would land on "a/b.txt").
//
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Raises StateError "refusing to restore outside the target folder
// (<reason>)".
std::vector<std::string> storedPathComponents(const std::string& relativePath);
// The same components as views of `relativePath`, put in `components`
// (cleared first, its room kept: a restore splits path after path into one
// list); the same refusals.
void storedPathComponentViews(const std::string& relativePath, std::vector<std::string_view>& components);

// Why a file at this scanned relative path could not be restored to its
// own path, or nothing when it can.
std::optional<std::string> unrestorableReason(const std::string& relativePath);

}  // namespace corvane
