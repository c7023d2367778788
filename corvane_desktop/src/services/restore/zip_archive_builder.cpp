#include "services/restore/zip_archive_builder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <ctime>

#include "common/errors.h"
#include "platform/atomic_file.h"

namespace corvane {

namespace {

std::string zipErrorText(zip* archive) {
  zip_error_t* error = zip_get_error(archive);
  const char* text = error ? zip_error_strerror(error) : nullptr;
  return text ? text : "unknown zip error";
}

class StagingSink : public ByteSink {
 public:
  explicit StagingSink(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) throw FileSystemError("stage zip entry failed", path.string(), errno);
  }
  ~StagingSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(ByteSpan data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileSystemError("stage zip entry failed", path_.string(), errno);
      }
      done += static_cast<std::size_t>(n);
    }
  }
  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw FileSystemError("stage zip entry failed", path_.string(), errno);
  }

 private:
  const std::filesystem::path& path_;
  int fd_ = -1;
};

// The end-of-central-directory record of an archive without entries.
Bytes emptyZip() {
  Bytes bytes(22, 0);
  bytes[0] = 'P';
  bytes[1] = 'K';
  bytes[2] = 5;
  bytes[3] = 6;
  return bytes;
}

}  // namespace

ZipArchiveBuilder::ZipArchiveBuilder(std::filesystem::path zipPath) : zipPath_(std::move(zipPath)) {
  std::filesystem::path parent = zipPath_.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  std::string name = ".";
  name += zipPath_.filename().string();
  name += ".staging-XXXXXX";
  std::string pattern = (parent / name).string();
  if (!::mkdtemp(pattern.data())) throw FileSystemError("create zip staging folder failed", pattern, errno);
  stagingDir_ = pattern;
  int error = 0;
  archive_ = zip_open(zipPath_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive_) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    std::filesystem::remove_all(stagingDir_, ec);
    throw StateError("cannot create zip " + zipPath_.string() + ": " + text);
  }
}

ZipArchiveBuilder::~ZipArchiveBuilder() { discard(); }

void ZipArchiveBuilder::discard() {
  if (archive_) {
    zip_discard(archive_);
    archive_ = nullptr;
  }
  if (!stagingDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(stagingDir_, ec);
    stagingDir_.clear();
  }
}

void ZipArchiveBuilder::addFile(const std::string& entryName, ByteSpan data) {
  addFileStreamed(entryName, [data](ByteSink& sink) {
    sink.write(data);
    return true;
  });
}

bool ZipArchiveBuilder::addFileStreamed(const std::string& entryName, const std::function<bool(ByteSink&)>& fill) {
  if (!archive_) throw StateError("zip archive already closed");
  const std::filesystem::path staged = stagingDir_ / std::to_string(staged_++);
  bool keep = false;
  try {
    StagingSink sink(staged);
    keep = fill(sink);
    if (keep) sink.close();
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(staged, ec);
    throw;
  }
  if (!keep) {
    std::error_code ec;
    std::filesystem::remove(staged, ec);
    return false;
  }
  addStaged(entryName, staged);
  return true;
}

void ZipArchiveBuilder::addStaged(const std::string& entryName, const std::filesystem::path& staged) {
  zip_source_t* source = zip_source_file(archive_, staged.c_str(), 0, -1);
  if (!source) throw StateError("cannot add " + entryName + " to zip: " + zipErrorText(archive_));
  zip_int64_t index = zip_file_add(archive_, entryName.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    throw StateError("cannot add " + entryName + " to zip: " + zipErrorText(archive_));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, (0100644u) << 16) != 0 ||
      zip_file_set_mtime(archive_, i, std::time(nullptr), 0) != 0) {
    throw StateError("cannot set attributes of " + entryName + " in zip: " + zipErrorText(archive_));
  }
  entries_ = zip_get_num_entries(archive_, 0);
}

void ZipArchiveBuilder::close() {
  if (!archive_) throw StateError("zip archive already closed");
  if (entries_ == 0) {
    zip_discard(archive_);
    archive_ = nullptr;
    writeFileAtomic(zipPath_, emptyZip());
  } else {
    if (zip_close(archive_) != 0) {
      std::string text = zipErrorText(archive_);
      discard();
      throw StateError("cannot write zip " + zipPath_.string() + ": " + text);
    }
    archive_ = nullptr;
  }
  discard();
}

}  // namespace corvane
