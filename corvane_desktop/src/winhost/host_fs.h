#pragma once
// Maps the Windows paths the agent works with onto this machine.
//
// Every file access and free-space query of the Windows features goes through
// one HostFs. With CORVANE_HOST_ROOT set (tests, demos), Windows paths land in
// the simulated host kept in that folder:
//   X:\a\b, x:/a/b        -> <root>/drives/X/a/b
//   \\server\share\a      -> <root>/unc/server/share/a
//   a POSIX path          -> itself, unchanged
// Without a root a Windows path maps to a path that does not exist, so every
// Windows feature sees "missing" instead of touching this machine's files.
//
// Windows names are case-insensitive: each component is matched exactly
// first, then case-insensitively (ASCII letters); two entries that differ
// only in case make the path ambiguous and raise StateError. A component that
// does not exist yet keeps the case it was given. "." is dropped and ".." never
// climbs above the drive or share root, as on Windows.
//
// Thread-safe: the object is immutable after construction; each call reads
// the file system (and host.json for free space) afresh.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class HostFs {
 public:
  // Reads CORVANE_HOST_ROOT from the environment (unset or empty: no root).
  HostFs();
  explicit HostFs(std::optional<std::filesystem::path> root);

  const std::optional<std::filesystem::path>& root() const { return root_; }

  // True for "X:", "X:\...", "X:/...", "\\server\share..." (and the "\\?\"
  // long-path forms of both).
  static bool isWindowsPath(std::string_view path);

  // The local path for `path` (see above).
  std::filesystem::path map(std::string_view path) const;

  bool exists(std::string_view path) const;

  // A drive letter exists exactly when <root>/drives/<L> exists (folder or
  // link to one). Always false without a root.
  bool driveExists(char letter) const;

  // Free bytes where `path` lies: for a drive path, the drive's "free" in
  // host.json's "volumes"; for a POSIX path, the value of the longest
  // matching prefix in host.json's "free_space". Otherwise statvfs of the
  // nearest existing folder. nullopt when nothing answers.
  std::optional<std::uint64_t> freeBytes(std::string_view path) const;

  // <root>/host.json, or nullopt without a root.
  std::optional<std::filesystem::path> hostJsonPath() const;

 private:
  std::optional<std::filesystem::path> root_;
};

}  // namespace corvane
