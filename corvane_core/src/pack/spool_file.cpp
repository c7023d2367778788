#include "pack/spool_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/errors.h"

namespace corvane {

namespace {

class TempSpoolFile : public SpoolFile {
 public:
  TempSpoolFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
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
  }

 private:
  int fd_;
  std::string path_;
};

// The same spool written and read past the page cache (O_DIRECT). A spool is
// written once and read once, so caching it only costs: every spooled byte
// would take a fresh page-cache page and be written back to disk anyway
// while the pack is uploaded. Direct transfers must be aligned, so writes
// gather in an aligned staging block that goes out whole when it is full;
// the unfilled tail stays in memory and is read from there. Reads go through
// an aligned bounce buffer. Where the file system refuses direct transfers,
// the same file is used through the page cache.
class DirectSpoolFile : public SpoolFile {
 public:
  static constexpr std::size_t kAlign = 4096;
  static constexpr std::size_t kStageSize = 4u << 20;

  DirectSpoolFile(int fd, std::string path) : fd_(fd), path_(std::move(path)), stage_(alignedBuffer(kStageSize)) {}
  ~DirectSpoolFile() override { ::close(fd_); }
  DirectSpoolFile(const DirectSpoolFile&) = delete;
  DirectSpoolFile& operator=(const DirectSpoolFile&) = delete;

  void writeAt(std::uint64_t offset, ByteSpan data) override {
    // A write below the staged bytes rewrites what follows a failed write:
    // the aligned block holding its start is brought back into the stage.
    if (offset < flushed_) {
      const std::uint64_t block = offset / kAlign * kAlign;
      preadAll(stage_.get(), kAlign, block, "read of pack spool file failed");
      flushed_ = block;
    }
    if (offset > flushed_ + staged_) {
      throw FileSystemError("write of pack spool file would leave a gap", path_, EINVAL);
    }
    staged_ = static_cast<std::size_t>(offset - flushed_);
    std::size_t done = 0;
    while (done < data.size()) {
      const std::size_t take = std::min(kStageSize - staged_, data.size() - done);
      std::memcpy(stage_.get() + staged_, data.data() + done, take);
      staged_ += take;
      done += take;
      if (staged_ == kStageSize) {
        pwriteAll(stage_.get(), kStageSize, flushed_);
        flushed_ += kStageSize;
        staged_ = 0;
      }
    }
  }

  void readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    std::size_t done = 0;
    while (done < out.size()) {
      const std::uint64_t at = offset + done;
      if (at >= flushed_) {
        // The staged tail, still in memory.
        const std::uint64_t inStage = at - flushed_;
        if (inStage + (out.size() - done) > staged_) {
          throw FileSystemError("read of pack spool file ended early", path_, EIO);
        }
        std::memcpy(out.data() + done, stage_.get() + inStage, out.size() - done);
        return;
      }
      const std::uint64_t block = at / kAlign * kAlign;
      const std::uint64_t end = std::min<std::uint64_t>(flushed_, block + kStageSize);
      const auto length = static_cast<std::size_t>(end - block);
      if (!bounce_) bounce_ = alignedBuffer(kStageSize);
      preadAll(bounce_.get(), length, block, "read of pack spool file failed");
      const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(end - at), out.size() - done);
      std::memcpy(out.data() + done, bounce_.get() + (at - block), take);
      done += take;
    }
  }

 private:
  struct FreeAligned {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  using AlignedBuffer = std::unique_ptr<std::uint8_t[], FreeAligned>;

  static AlignedBuffer alignedBuffer(std::size_t size) {
    void* p = std::aligned_alloc(kAlign, size);
    if (!p) throw std::bad_alloc();
    return AlignedBuffer(static_cast<std::uint8_t*>(p));
  }

  // A file system that takes O_DIRECT at open but refuses the transfer
  // itself: the descriptor goes on through the page cache.
  bool fallBackToCache(int error) const {
    if (error != EINVAL || cached_) return false;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) return false;
    cached_ = true;
    return true;
  }

  void pwriteAll(const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR || fallBackToCache(errno)) continue;
        throw FileSystemError("write of pack spool file failed", path_, errno);
      }
      done += static_cast<std::size_t>(n);
    }
  }

  void preadAll(std::uint8_t* out, std::size_t size, std::uint64_t offset, const char* what) const {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR || fallBackToCache(errno)) continue;
        throw FileSystemError(what, path_, errno);
      }
      if (n == 0) throw FileSystemError("read of pack spool file ended early", path_, EIO);
      done += static_cast<std::size_t>(n);
    }
  }

  int fd_;
  std::string path_;
  AlignedBuffer stage_;
  mutable AlignedBuffer bounce_;
  mutable bool cached_ = false;
  std::uint64_t flushed_ = 0;  // bytes on disk, a multiple of the stage size or of kAlign
  std::size_t staged_ = 0;     // bytes in the stage after them
};

}  // namespace

std::unique_ptr<SpoolFile> openTempSpoolFile(const std::filesystem::path& folder) {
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
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) {
    return std::make_unique<DirectSpoolFile>(fd, std::move(path));
  }
  return std::make_unique<TempSpoolFile>(fd, std::move(path));
}

}  // namespace corvane
