#pragma once
// Paths as the simulated SQL Server meets them: mapped onto the simulated
// host's folders through HostFs, and compared with the prefixes its service
// may reach.

#include <filesystem>
#include <string>

namespace srvsim {

// The local path of a Windows or POSIX path on the simulated host.
std::filesystem::path mapHostPath(const std::filesystem::path& hostRoot, const std::string& path);

// The path in the form prefixes are compared in: Windows paths with "\" and
// lower case, "." and ".." resolved; POSIX paths lexically normal.
std::string comparablePath(const std::string& path);
// True when `path` lies at or below `prefix` (after comparablePath).
bool pathWithin(const std::string& path, const std::string& prefix);

}  // namespace srvsim
