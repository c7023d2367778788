#include "pack/spool_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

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
  return std::make_unique<TempSpoolFile>(fd, std::move(path));
}

}  // namespace corvane
