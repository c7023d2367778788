/*
 * Replaces files through a synced temporary sibling and reads whole files into memory, turning
 * failed system calls into FileSystemError. The write path runs in a fixed order: create, set
 * mode, write, sync, close, rename, sync the folder. Until the rename the target is untouched, so
 * each earlier failure only has to remove the temporary. A process-wide hook runs on either side
 * of the rename.
 */
#include "platform/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.h"
#include "platform/temporary_owner.h"

namespace corvane {

namespace {

std::string tempSuffix() {
  // One generator per thread, so concurrent writers draw numbers without a lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return ".tmp-" + temporaryOwnerTag(rng());
}

AtomicWriteWatch& writeWatch() {
  static AtomicWriteWatch watch;
  return watch;
}

}  // namespace

void setAtomicWriteWatch(AtomicWriteWatch watch) { writeWatch() = std::move(watch); }

void writeFileAtomic(const std::filesystem::path& target, ByteSpan bytes, mode_t mode) {
  const std::string tmp = target.string() + tempSuffix();
  // O_EXCL makes a name already in use fail with EEXIST instead of overwriting that file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw FileSystemError("open failed", tmp, errno);
  try {
    // open() masks the mode with the umask, fchmod() does not: 0666 under umask 022 would
    // otherwise end as 0644.
    if (::fchmod(fd, mode) != 0) throw FileSystemError("chmod failed", tmp, errno);
    writeAllToFd(fd, bytes, tmp);
    if (::fsync(fd) != 0) throw FileSystemError("fsync failed", tmp, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // Closed outside the try block, so a failing close cannot reach the handler and close the
  // descriptor twice.
  if (::close(fd) != 0) {
    // Saved first, since unlink() may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    throw FileSystemError("close failed", tmp, e);
  }
  if (writeWatch()) writeWatch()(target, false);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw FileSystemError("rename failed", target.string(), e);
  }
  // The rename is durable only once the folder's entry is on disk.
  auto dir = target.parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  if (writeWatch()) writeWatch()(target, true);
}

std::optional<Bytes> readFileIfExists(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw FileSystemError("open failed", path.string(), errno);
  }
  // Read straight into a buffer of the file's size (growing it only when
  // the file grew meanwhile): a manifest runs to a hundred megabytes, which
  // small reads appended to a growing buffer would copy over and over.
  Bytes out;
  struct stat st {};
  // The spare byte leaves room for the read that finds the end: a 100-byte file gets 101 bytes,
  // reads 100, then reads 0 without growing.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t done = 0;
  for (;;) {
    // A full buffer must grow before reading, because a zero-length read returns 0 and would pass
    // for the end of the file. An empty one starts at 65536.
    if (done == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 65536));
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw FileSystemError("read failed", path.string(), e);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

Bytes readFile(const std::filesystem::path& path) {
  auto bytes = readFileIfExists(path);
  if (!bytes) throw FileSystemError("open failed", path.string(), ENOENT);
  return std::move(*bytes);
}

void writeAllToFd(int fd, ByteSpan bytes, const std::string& path, const std::string& operation) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError(operation, path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace corvane
