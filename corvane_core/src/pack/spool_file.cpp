#include "pack/spool_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/errors.h"

namespace corvane {

namespace {

class TempSpoolFile : public SpoolFile {
 public:
  TempSpoolFile(int fd, std::string path, std::uint64_t cachedPrefix)
      : fd_(fd), path_(std::move(path)), cachedPrefix_(cachedPrefix / kDropStep * kDropStep) {}
  ~TempSpoolFile() override { ::close(fd_); }
  TempSpoolFile(const TempSpoolFile&) = delete;
  TempSpoolFile& operator=(const TempSpoolFile&) = delete;

  void writeAt(std::uint64_t offset, ByteSpan data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileSystemError("write of pack spool file failed", path_, errno);
      }
      done += static_cast<std::size_t>(n);
    }
    dropBehindWrite(offset + data.size());
  }

  void readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileSystemError("read of pack spool file failed", path_, errno);
      }
      // The writer only reads back what it wrote; a short file means someone
      // else changed it, and the pack must not be streamed with a hole.
      if (n == 0) throw FileSystemError("read of pack spool file ended early", path_, EIO);
      done += static_cast<std::size_t>(n);
    }
    dropBehindRead(offset + out.size());
  }

 private:
  static constexpr std::uint64_t kDropStep = 8u << 20;

  // Beyond its first part a spool is written once and read once, and its
  // pages are worth nothing to the cache, while a large pack would push
  // everything else out of it (and then be written back anyway). Writeback
  // of each step starts as soon as it is written; the step before it,
  // written back by then, leaves the cache, so the spool holds a few steps
  // of the page cache instead of the whole pack, and the pages it gives back
  // are at hand for the upload.
  void dropBehindWrite(std::uint64_t end) {
    while (end >= writeMark_ + kDropStep) {
      ::sync_file_range(fd_, static_cast<off_t>(writeMark_), kDropStep, SYNC_FILE_RANGE_WRITE);
      if (writeMark_ >= cachedPrefix_ + kDropStep) {
        const auto previous = static_cast<off_t>(writeMark_ - kDropStep);
        ::sync_file_range(fd_, previous, kDropStep,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        ::posix_fadvise(fd_, previous, kDropStep, POSIX_FADV_DONTNEED);
      }
      writeMark_ += kDropStep;
    }
  }

  // Pages read back leave the cache again (they are clean: a later read
  // finds them on disk).
  void dropBehindRead(std::uint64_t end) const {
    const std::uint64_t upTo = end / kDropStep * kDropStep;
    if (upTo > readMark_) {
      ::posix_fadvise(fd_, static_cast<off_t>(readMark_), static_cast<off_t>(upTo - readMark_), POSIX_FADV_DONTNEED);
      readMark_ = upTo;
    } else if (end < readMark_) {
      // Read again from an earlier place (a retried upload).
      readMark_ = std::max(cachedPrefix_, end / kDropStep * kDropStep);
    }
  }


  int fd_;
  std::string path_;
  std::uint64_t cachedPrefix_;
  std::uint64_t writeMark_ = cachedPrefix_;
  mutable std::uint64_t readMark_ = cachedPrefix_;
};

}  // namespace

std::unique_ptr<SpoolFile> openTempSpoolFile(const std::filesystem::path& folder) {
  return openTempSpoolFileCaching(folder, kSpoolCachedPrefix);
}

std::unique_ptr<SpoolFile> openTempSpoolFileCaching(const std::filesystem::path& folder, std::uint64_t cachedPrefix) {
  std::string path = (folder / "corvane-pack-XXXXXX.spool").string();
  int fd = ::mkostemps(path.data(), 6, O_CLOEXEC);
  if (fd < 0) throw FileSystemError("create of pack spool file failed", path, errno);
  // Unlinking now keeps the data reachable through fd only, so the space is
  // freed on close even when the process dies without running destructors.
  if (::unlink(path.c_str()) != 0) {
    int e = errno;
    ::close(fd);
    throw FileSystemError("unlink of pack spool file failed", path, e);
  }
  return std::make_unique<TempSpoolFile>(fd, std::move(path), cachedPrefix);
}

}  // namespace corvane
