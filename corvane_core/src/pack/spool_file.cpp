#include "pack/spool_file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/errors.h"
#include "platform/owner_only.h"

namespace corvane {

void SpoolFile::truncate(std::uint64_t) { throw StateError("this pack spool cannot be truncated"); }

void SpoolFile::startWriteback(std::uint64_t, std::uint64_t) {}

void SpoolFile::writeAt(std::uint64_t offset, std::span<const ByteSpan> pieces) {
  for (ByteSpan piece : pieces) {
    writeAt(offset, piece);
    offset += piece.size();
  }
}

namespace {

// Positioned reads and writes of one open file; `Base` is the interface it serves.
template <typename Base>
class FdSpoolFile : public Base {
 public:
  FdSpoolFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdSpoolFile() override { ::close(fd_); }
  FdSpoolFile(const FdSpoolFile&) = delete;
  FdSpoolFile& operator=(const FdSpoolFile&) = delete;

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

  using Base::writeAt;

  void writeAt(std::uint64_t offset, std::span<const ByteSpan> pieces) override {
    // IOV_MAX pieces at most per call; a short write resumes inside its piece.
    constexpr std::size_t kMaxPieces = 1024;
    std::vector<iovec> vec;
    vec.reserve(std::min(pieces.size(), kMaxPieces));
    std::size_t next = 0;
    std::size_t skip = 0;  // bytes of pieces[next] written already
    while (next < pieces.size()) {
      vec.clear();
      for (std::size_t i = next; i < pieces.size() && vec.size() < kMaxPieces; ++i) {
        const std::size_t from = i == next ? skip : 0;
        if (pieces[i].size() > from) {
          vec.push_back(iovec{const_cast<std::uint8_t*>(pieces[i].data()) + from, pieces[i].size() - from});
        }
      }
      if (vec.empty()) return;
      const ssize_t n = ::pwritev(fd_, vec.data(), static_cast<int>(vec.size()), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileSystemError("write of pack spool file failed", path_, errno);
      }
      offset += static_cast<std::uint64_t>(n);
      std::size_t left = static_cast<std::size_t>(n);
      while (next < pieces.size() && left >= pieces[next].size() - skip) {
        left -= pieces[next].size() - skip;
        skip = 0;
        ++next;
      }
      skip += left;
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

  void truncate(std::uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      throw FileSystemError("truncate of pack spool file failed", path_, errno);
    }
  }

  void startWriteback(std::uint64_t offset, std::uint64_t length) override {
    // Only a hint: a failure leaves the work to the final fsync.
    ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
  }

 protected:
  int fd_;
  std::string path_;
};

using TempSpoolFile = FdSpoolFile<SpoolFile>;

class NamedFile : public FdSpoolFile<NamedSpoolFile> {
 public:
  NamedFile(int fd, std::filesystem::path path) : FdSpoolFile(fd, path.string()), fsPath_(std::move(path)) {}
  ~NamedFile() override { ::unlink(fsPath_.c_str()); }

  const std::filesystem::path& path() const override { return fsPath_; }

 private:
  std::filesystem::path fsPath_;
};

}  // namespace

std::unique_ptr<NamedSpoolFile> openNamedSpoolFile(const std::filesystem::path& path) {
  // Staged beside its object in a store, then renamed into place: it is the
  // stored pack, readable by its owner only.
  int fd = openOwnerOnlyFile(path, O_RDWR | O_CREAT | O_EXCL);
  if (fd < 0) throw FileSystemError("create of pack file failed", path.string(), errno);
  return std::make_unique<NamedFile>(fd, path);
}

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
  return std::make_unique<TempSpoolFile>(fd, std::move(path));
}

}  // namespace corvane
