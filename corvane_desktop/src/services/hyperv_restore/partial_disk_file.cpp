#include "services/hyperv_restore/partial_disk_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kWritebackStep = 16 << 20;

std::uint64_t wordAt(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The first position at or after `from` whose byte is not zero, or `size`.
std::size_t zerosEnd(const std::uint8_t* p, std::size_t from, std::size_t size) {
  std::size_t i = from;
  while (i + 32 <= size && (wordAt(p + i) | wordAt(p + i + 8) | wordAt(p + i + 16) | wordAt(p + i + 24)) == 0) i += 32;
  while (i + 8 <= size && wordAt(p + i) == 0) i += 8;
  while (i < size && p[i] == 0) ++i;
  return i;
}

// The first position of the zero run that ends at `to` (p[to - 1] and down).
std::size_t zerosBegin(const std::uint8_t* p, std::size_t to) {
  std::size_t i = to;
  while (i >= 32 && (wordAt(p + i - 32) | wordAt(p + i - 24) | wordAt(p + i - 16) | wordAt(p + i - 8)) == 0) i -= 32;
  while (i >= 8 && wordAt(p + i - 8) == 0) i -= 8;
  while (i > 0 && p[i - 1] == 0) --i;
  return i;
}

}  // namespace

void findZeroRuns(ByteSpan bytes, std::size_t minLength, std::vector<ZeroRun>& runs) {
  runs.clear();
  const std::uint8_t* p = bytes.data();
  const std::size_t size = bytes.size();
  // A run of minLength zeros holds every 8-byte word that starts within its
  // first minLength - 7 bytes, and so one at a multiple of the stride.
  const std::size_t stride = minLength - 8;
  for (std::size_t probe = 0; probe + 8 <= size;) {
    if (wordAt(p + probe) != 0) {
      probe += stride;
      continue;
    }
    const std::size_t begin = zerosBegin(p, probe);
    const std::size_t end = zerosEnd(p, probe + 8, size);
    if (end - begin >= minLength) runs.push_back({begin, end});
    // The next probe past the run (the byte at `end` is not zero).
    probe = (end / stride + 1) * stride;
  }
}

PartialDiskFile::PartialDiskFile(fs::path path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw FileSystemError("open", path_.string(), errno);
}

PartialDiskFile::~PartialDiskFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_) ::unlink(path_.c_str());
}

void PartialDiskFile::append(ByteSpan bytes, const std::vector<ZeroRun>& zeroRuns) {
  const auto block = static_cast<std::int64_t>(kBlock);
  std::size_t from = 0;  // start of the data not yet written
  for (const ZeroRun& run : zeroRuns) {
    // The whole blocks of the file inside the run are skipped.
    const std::int64_t first = (offset_ + static_cast<std::int64_t>(run.begin) + block - 1) / block * block;
    const std::int64_t last = (offset_ + static_cast<std::int64_t>(run.end)) / block * block;
    if (last <= first) continue;
    const auto skipFrom = static_cast<std::size_t>(first - offset_);
    writeAt(bytes.data() + from, skipFrom - from, offset_ + static_cast<std::int64_t>(from));
    from = static_cast<std::size_t>(last - offset_);
  }
  writeAt(bytes.data() + from, bytes.size() - from, offset_ + static_cast<std::int64_t>(from));
  offset_ += static_cast<std::int64_t>(bytes.size());
  if (offset_ - syncedTo_ >= kWritebackStep) startWriteback();
}

void PartialDiskFile::writeAt(const std::uint8_t* data, std::size_t size, std::int64_t at) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, data, size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError("write", path_.string(), errno);
    }
    data += n;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Starts writing back [syncedTo_, offset_). Only a hint: the final fsync is
// what makes the data durable. (Waiting for the step before as well, to
// bound the dirty pages, measured slower; the kernel's own dirty limits
// already throttle a writer that outruns the disk.)
void PartialDiskFile::startWriteback() {
  ::sync_file_range(fd_, syncedTo_, offset_ - syncedTo_, SYNC_FILE_RANGE_WRITE);
  syncedTo_ = offset_;
}

void PartialDiskFile::syncAndClose() {
  if (::ftruncate(fd_, offset_) != 0) throw FileSystemError("ftruncate", path_.string(), errno);
  if (::fsync(fd_) != 0) throw FileSystemError("fsync", path_.string(), errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw FileSystemError("close", path_.string(), errno);
}

void PartialDiskFile::publish(const fs::path& finalPath, bool replace) {
  if (replace) {
    if (::rename(path_.c_str(), finalPath.c_str()) != 0) throw FileSystemError("rename", finalPath.string(), errno);
  } else if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) throw StateError(existsMessage(finalPath));
    if (errno != EINVAL && errno != ENOSYS) throw FileSystemError("rename", finalPath.string(), errno);
    // A file system without the no-replace rename: a hard link fails on an
    // existing name just the same.
    if (::link(path_.c_str(), finalPath.c_str()) != 0) {
      if (errno == EEXIST) throw StateError(existsMessage(finalPath));
      throw FileSystemError("link", finalPath.string(), errno);
    }
    ::unlink(path_.c_str());
  }
  kept_ = true;
  const int dir = ::open(finalPath.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::string PartialDiskFile::existsMessage(const fs::path& p) {
  return p.string() + " already exists — refusing to overwrite it. Choose an empty folder or allow replacing "
                      "existing files.";
}

}  // namespace corvane
