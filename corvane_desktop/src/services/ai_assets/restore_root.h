#pragma once
// Where restores asked for by the account backend may write: only below the
// local user's restore root (setting "directive_restore_root", default
// "<profile>/Corvane Restores"), each request into a new folder of its own.
// A directive's destination and every file path it carries are read as
// relative names and cleaned (cleanRelativePath), folders are created one
// level at a time and an existing level must be a plain folder (never a
// link), and files are created new (never replacing one, never through a
// link). The backend issued the device key, so what it sends is not trusted
// with the machine's other files.
//
// Stateless apart from the file system; one thread at a time per folder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class LocalDb;

inline constexpr const char* kDirectiveRestoreRootSetting = "directive_restore_root";

// Backslashes become slashes; a leading drive ("C:") and leading slashes are
// dropped; empty, "." and ".." segments are dropped. The remaining segments.
std::vector<std::string> cleanRelativePathSegments(const std::string& path);
// The segments joined with "/" (empty when none remain).
std::string cleanRelativePath(const std::string& path);

// The setting's value when set and not blank, else "<profile>/Corvane
// Restores"; StateError when neither can be told.
std::filesystem::path directiveRestoreRoot(LocalDb& db);

// Creates the root when missing and, below it, the cleaned destination as a
// new folder: when that name is taken, " (2)", " (3)", ... is appended to
// its last segment. StateError for a destination that cleans to nothing or
// a level that is not a plain folder.
std::filesystem::path createDirectiveFolder(const std::filesystem::path& root, const std::string& destination);

// The path of one file below `folder` (its parent folders created as above);
// StateError for a path that cleans to nothing.
std::filesystem::path prepareRestoredFile(const std::filesystem::path& folder, const std::string& relativePath);

}  // namespace corvane
