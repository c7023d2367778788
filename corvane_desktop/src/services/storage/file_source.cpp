/*
 * Reads a file through one descriptor, opened by the constructor and closed by the destructor; the
 * announced size is stored without being checked against the file.
 */
#include "services/storage/file_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"

namespace corvane {

FileSource::FileSource(const std::filesystem::path& path, std::uint64_t size) : path_(path.string()), size_(size) {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw FileSystemError("open failed", path_, errno);
}

FileSource::~FileSource() { ::close(fd_); }

std::size_t FileSource::read(std::uint8_t* out, std::size_t max) {
  // Only a read interrupted by a signal is retried; 0 means end of file.
  for (;;) {
    const ssize_t n = ::read(fd_, out, max);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw FileSystemError("read failed", path_, errno);
  }
}

bool FileSource::rewind() { return ::lseek(fd_, 0, SEEK_SET) == 0; }

}  // namespace corvane
