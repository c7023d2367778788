#pragma once
// Writes a file so that a crash at any moment leaves either the old file or
// the complete new one: the bytes go to a temporary file beside the target,
// which is synced, renamed over the target, and the folder synced after it.
// Everything that writes a file which must survive a crash uses this.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "common/bytes.h"

namespace corvane {

// Raises FileSystemError on failure; the target is then unchanged and the
// temporary file removed. `mode` sets the new file's permission bits (for
// secrets 0600) before any byte is written.
void writeFileAtomic(const std::filesystem::path& target, ByteSpan bytes, mode_t mode = 0644);

// Test seam: when set, called with the target of every writeFileAtomic
// just before the new file replaces the target (`replaced` false) and just
// after (`replaced` true), on the writing thread. Tests stop the process
// there to act out a crash between two writes. Process-wide; none by
// default. Set it while no other thread writes.
using AtomicWriteWatch = std::function<void(const std::filesystem::path& target, bool replaced)>;
void setAtomicWriteWatch(AtomicWriteWatch watch);

// Writes every byte to an open descriptor, retrying short and interrupted
// writes; a failure raises FileSystemError(operation, path, errno).
void writeAllToFd(int fd, ByteSpan bytes, const std::string& path, const std::string& operation = "write failed");

// The whole file, or nothing when it does not exist. Other failures raise
// FileSystemError.
std::optional<Bytes> readFileIfExists(const std::filesystem::path& path);
// The whole file; a missing file raises FileSystemError too.
Bytes readFile(const std::filesystem::path& path);

}  // namespace corvane
