#include "platform/owner_only.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.h"

namespace corvane {

bool createOwnerOnlyFolders(const std::filesystem::path& folder, std::error_code& error) {
  error.clear();
  if (folder.empty()) return true;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    error = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder && !createOwnerOnlyFolders(parent, error)) return false;
  if (::mkdir(folder.c_str(), kOwnerOnlyFolderMode) != 0) {
    const int e = errno;
    // Another process made it meanwhile: fine when it is a folder.
    if (e == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    error = std::error_code(e, std::generic_category());
    return false;
  }
  // mkdir's mode passes through the umask, which may take the owner's own
  // rights away (a umask of 0200 or 0700): set the mode itself. A file
  // system that keeps rights of its own (a network share) may refuse; the
  // folder is then as that share makes it.
  (void)::chmod(folder.c_str(), kOwnerOnlyFolderMode);
  return true;
}

void createOwnerOnlyFolders(const std::filesystem::path& folder) {
  std::error_code error;
  if (!createOwnerOnlyFolders(folder, error)) throw FileSystemError("create folder failed", folder.string(), error.value());
}

int openOwnerOnlyFile(const std::filesystem::path& path, int flags) {
  const bool mayCreate = (flags & O_CREAT) != 0;
  bool existed = false;
  if (mayCreate && (flags & O_EXCL) == 0) {
    struct stat st {};
    existed = ::stat(path.c_str(), &st) == 0;
  }
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, kOwnerOnlyFileMode);
  if (fd < 0) return fd;
  // As for folders: a umask can only take rights away, and the owner's own
  // read and write must stay; a share that refuses keeps its own rights.
  if (mayCreate && !existed) (void)::fchmod(fd, kOwnerOnlyFileMode);
  return fd;
}

std::FILE* openOwnerOnlyAppend(const std::filesystem::path& path) {
  const int fd = openOwnerOnlyFile(path, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "a");
  if (!file) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return file;
}

}  // namespace corvane
