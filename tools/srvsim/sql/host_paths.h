#pragma once
// Paths as the simulated SQL Server meets them: Windows paths are mapped
// onto the simulated host's folders ("X:\a\b" to $CORVANE_HOST_ROOT/drives/X/a/b,
// "\\server\share\a" to .../unc/server/share/a), POSIX paths stand for
// themselves. Each component matches exactly first, then without regard to
// case, as on NTFS.

#include <filesystem>
#include <string>

namespace srvsim {

bool isWindowsPath(const std::string& path);
std::filesystem::path mapHostPath(const std::filesystem::path& hostRoot, const std::string& path);

// The path in the form prefixes are compared in: Windows paths with "\" and
// lower case, "." and ".." resolved; POSIX paths lexically normal.
std::string comparablePath(const std::string& path);
// True when `path` lies at or below `prefix` (after comparablePath).
bool pathWithin(const std::string& path, const std::string& prefix);

}  // namespace srvsim
