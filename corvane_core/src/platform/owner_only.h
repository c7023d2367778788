#pragma once
// Files and folders only their owner may read: what a local-folder store,
// the machine folder and the user's folder hold (backed-up bytes, the
// database, keys, logs). The modes are set explicitly, so the process's
// umask (022 leaves files readable by everyone, 000 writable too) plays no
// part. Folders that already exist are left as they are: their rights are
// their owner's choice (a network share keeps its own).
//
// The one place such files and folders get their mode; callers never pass
// a mode of their own. Any thread.

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <sys/types.h>

namespace corvane {

inline constexpr mode_t kOwnerOnlyFileMode = 0600;
inline constexpr mode_t kOwnerOnlyFolderMode = 0700;

// Creates `folder` and each missing parent with kOwnerOnlyFolderMode; true
// when it exists as a folder afterwards. `error` tells why not.
bool createOwnerOnlyFolders(const std::filesystem::path& folder, std::error_code& error);
// The same, raising FileSystemError("create folder failed", folder, ...).
void createOwnerOnlyFolders(const std::filesystem::path& folder);

// open(2) of `path` with `flags` (O_CLOEXEC added); a file it creates gets
// kOwnerOnlyFileMode. Returns the descriptor, or -1 with errno set.
int openOwnerOnlyFile(const std::filesystem::path& path, int flags);

// The file opened for appending ("a" of fopen, its descriptor kept out of
// child processes), created with kOwnerOnlyFileMode; nullptr with errno set.
std::FILE* openOwnerOnlyAppend(const std::filesystem::path& path);

}  // namespace corvane
