/*
 * Streams bytes through raw deflate into numbered files, then lets libzip assemble them by
 * callback. stage() runs a fill function against a DeflatingSink, whose finish() yields the path,
 * sizes and CRC; add() wraps that result in a heap-allocated StagedSource and registers it with
 * the open archive. The staged files are read back inside zip_close(), so they have to outlive it:
 * close() writes the archive first and removes the folder afterwards. The builder's threads share
 * the atomic counter that names the staged files, while the libzip handle is used without a lock.
 */
#include "services/restore/zip_archive_builder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "common/errors.h"
#include "platform/atomic_file.h"

namespace corvane {

namespace {

// The text belongs to the archive's error state, so it is copied out here, before a caller
// discards the archive.
std::string zipErrorText(zip* archive) {
  zip_error_t* error = zip_get_error(archive);
  const char* text = error ? zip_error_strerror(error) : nullptr;
  return text ? text : "unknown zip error";
}

// Deflates what it is given into a staged file, counting size and CRC-32.
class DeflatingSink : public ByteSink {
 public:
  explicit DeflatingSink(const std::filesystem::path& path) : path_(path), out_(64 * 1024) {
    // Negative window bits give raw deflate without zlib's header and trailer, the form a zip
    // entry holds.
    if (deflateInit2(&z_, kZipDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw StateError("cannot start deflate for " + path.string());
    }
    // O_EXCL makes a name already in use an error instead of overwriting another entry's data.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // A constructor that throws gets no destructor call, so the deflate state is released by
      // hand.
      deflateEnd(&z_);
      throw FileSystemError("stage zip entry failed", path.string(), errno);
    }
  }
  ~DeflatingSink() override {
    deflateEnd(&z_);
    if (fd_ >= 0) ::close(fd_);
  }
  void write(ByteSpan data) override {
    // zlib counts in 32 bits: feed large pieces in parts.
    while (!data.empty()) {
      // For example, 2.5 GiB goes in as 1 GiB, 1 GiB and 0.5 GiB, each within zlib's 32-bit
      // counters.
      const std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
      crc_ = crc32(crc_, data.data(), static_cast<uInt>(n));
      size_ += static_cast<std::int64_t>(n);
      z_.next_in = const_cast<Bytef*>(data.data());
      z_.avail_in = static_cast<uInt>(n);
      pump(Z_NO_FLUSH);
      data = data.subspan(n);
    }
  }
  // Ends the stream and closes the file; call it once, after the last write(). Without Z_FINISH
  // the tail that deflate still buffers would be missing. Empty input also passes through here and
  // yields a valid stream of size 0.
  ZipArchiveBuilder::StagedEntry finish() {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    pump(Z_FINISH);
    const int fd = fd_;
    // Cleared before the close, so the destructor cannot close the same number again, even when
    // close() reports an error.
    fd_ = -1;
    if (::close(fd) != 0) throw FileSystemError("stage zip entry failed", path_.string(), errno);
    return {path_, size_, compressed_, static_cast<std::uint32_t>(crc_)};
  }

 private:
  void pump(int flush) {
    for (;;) {
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      const int rc = deflate(&z_, flush);
      // Z_BUF_ERROR is let through: when the previous round filled the output exactly, the next
      // call may find nothing to do, and the loop then ends on the free room.
      if (rc == Z_STREAM_ERROR) throw StateError("deflate failed for " + path_.string());
      writeAll(ByteSpan(out_.data(), out_.size() - z_.avail_out));
      // Done when deflate left room in the output: all input taken (and,
      // when finishing, the stream ended).
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_out != 0) return;
    }
  }
  void writeAll(ByteSpan data) {
    compressed_ += static_cast<std::int64_t>(data.size());
    writeAllToFd(fd_, data, path_.string(), "stage zip entry failed");
  }

  // A reference, not a copy: the path given to the constructor must outlive the sink, as the local
  // in stage() does.
  const std::filesystem::path& path_;
  z_stream z_{};
  int fd_ = -1;
  Bytes out_;
  uLong crc_ = crc32(0, nullptr, 0);
  std::int64_t size_ = 0;
  std::int64_t compressed_ = 0;
};

// A libzip source over a staged entry: it reports the entry as deflated,
// with its CRC and sizes, so libzip copies the bytes without recompressing.
struct StagedSource {
  ZipArchiveBuilder::StagedEntry entry;
  int fd = -1;
  zip_error_t error;

  static zip_int64_t callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<StagedSource*>(userdata);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        self->fd = ::open(self->entry.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (self->fd < 0) {
          zip_error_set(&self->error, ZIP_ER_OPEN, errno);
          return -1;
        }
        return 0;
      case ZIP_SOURCE_READ: {
        for (;;) {
          ssize_t n = ::read(self->fd, data, length);
          // A result of 0 is the end of the file and goes to libzip as such; a short read is fine
          // too.
          if (n >= 0) return n;
          if (errno != EINTR) {
            zip_error_set(&self->error, ZIP_ER_READ, errno);
            return -1;
          }
        }
      }
      case ZIP_SOURCE_CLOSE:
        if (self->fd >= 0) ::close(self->fd);
        self->fd = -1;
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
        st->size = static_cast<zip_uint64_t>(self->entry.size);
        st->comp_size = static_cast<zip_uint64_t>(self->entry.compressedSize);
        st->comp_method = ZIP_CM_DEFLATE;
        st->crc = self->entry.crc;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, length);
      case ZIP_SOURCE_FREE:
        if (self->fd >= 0) ::close(self->fd);
        zip_error_fini(&self->error);
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // The list ends with -1. It offers no seeking, so the staged file is read from front to
        // back.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// The end-of-central-directory record of an archive without entries.
Bytes emptyZip() {
  // The record is 22 bytes without a comment; after the four signature bytes, the zeros stand for
  // no entries, no directory and no comment.
  Bytes bytes(22, 0);
  bytes[0] = 'P';
  bytes[1] = 'K';
  bytes[2] = 5;
  bytes[3] = 6;
  return bytes;
}

}  // namespace

// For "out/a.zip" the pattern is "out/.a.zip.staging-XXXXXX", and mkdtemp replaces the six X in
// place. A bare "a.zip" has an empty parent, hence ".". A failure to create the parent is not
// checked by itself: it surfaces when mkdtemp fails.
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
    // The destructor does not run for a constructor that throws, so the folder just made is
    // removed here.
    std::filesystem::remove_all(stagingDir_, ec);
    throw StateError("cannot create zip " + zipPath_.string() + ": " + text);
  }
}

ZipArchiveBuilder::~ZipArchiveBuilder() { discard(); }

// Can run repeatedly: both members are reset once released, so the destructor finds nothing left
// after close(). Removal errors are swallowed because a destructor must not throw.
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
  std::optional<StagedEntry> entry = stage([data](ByteSink& sink) {
    sink.write(data);
    return true;
  });
  // The fill above returns true, so the entry has a value unless stage() threw.
  add(entryName, *entry);
}

std::optional<ZipArchiveBuilder::StagedEntry> ZipArchiveBuilder::stage(const std::function<bool(ByteSink&)>& fill) {
  // The staging folder lives until the destructor; close() and discard()
  // must not run while other threads stage.
  const std::filesystem::path staged = stagingDir_ / std::to_string(staged_++);
  try {
    // The sink lives inside the try block, so its descriptor is closed before either remove()
    // below. A failure in finish() is cleaned up like one in `fill`.
    DeflatingSink sink(staged);
    if (fill(sink)) return sink.finish();
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(staged, ec);
    throw;
  }
  std::error_code ec;
  std::filesystem::remove(staged, ec);
  return std::nullopt;
}

void ZipArchiveBuilder::add(const std::string& entryName, const StagedEntry& entry, std::uint32_t mode) {
  if (!archive_) throw StateError("zip archive already closed");
  // Ownership moves in steps: ours until the source exists, then the source's, and the archive's
  // once zip_file_add succeeds. Each failure branch frees what is still held at its step.
  auto* context = new StagedSource{entry, -1, {}};
  zip_error_init(&context->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&StagedSource::callback, context, &error);
  if (!source) {
    zip_error_fini(&context->error);
    delete context;
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw StateError("cannot add " + entryName + " to zip: " + text);
  }
  zip_error_fini(&error);
  zip_int64_t index = zip_file_add(archive_, entryName.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);  // frees the context
    throw StateError("cannot add " + entryName + " to zip: " + zipErrorText(archive_));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  // The method equals the one the source reports, so nothing is recompressed. The Unix mode sits
  // in the upper 16 bits: 0644 becomes 0100644 << 16, where 0100000 marks a regular file. The
  // source is the archive's by now and must not be freed on failure.
  if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, (0100000u | (mode & 0777u)) << 16) != 0 ||
      zip_file_set_mtime(archive_, i, std::time(nullptr), 0) != 0) {
    throw StateError("cannot set attributes of " + entryName + " in zip: " + zipErrorText(archive_));
  }
  // Asked of libzip instead of incremented, since replacing an entry leaves the count unchanged:
  // adding "x" twice gives 1.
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
      // A failed zip_close leaves the handle open; its text is read before discard() frees it.
      std::string text = zipErrorText(archive_);
      discard();
      throw StateError("cannot write zip " + zipPath_.string() + ": " + text);
    }
    // A successful zip_close has freed the handle, so discard() below must find null and just
    // remove the staging folder.
    archive_ = nullptr;
  }
  discard();
}

}  // namespace corvane
