#include "services/backup/file_content_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/errors.h"
#include "hashing/content_hasher.h"
#include "services/backup/file_version.h"

namespace corvane {

namespace {

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads into `out` until `want` bytes arrived or the file ended; returns how
// many bytes were read.
std::size_t readFully(int fd, std::uint8_t* out, std::size_t want, const std::string& path) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, out + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError("read failed", path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Appends whatever the file holds beyond what was read (a file that grew
// since it was measured); returns how many bytes were appended. The probe
// buffer keeps the common case (nothing more) from reallocating `out`.
std::size_t appendRest(int fd, Bytes& out, const std::string& path) {
  std::uint8_t probe[64 * 1024];
  std::size_t appended = 0;
  for (;;) {
    const std::size_t n = readFully(fd, probe, sizeof probe, path);
    if (n == 0) return appended;
    out.insert(out.end(), probe, probe + n);
    appended += n;
  }
}

}  // namespace

namespace {

// One reading of `path` by `read` (given the open file and its size when
// opened), repeated while the file changes under it: the result is always
// the content of one state the file had. A file changed just before it was
// opened is read until two readings agree (`hashOf` tells them apart).
// Raises FileChangedWhileRead when no attempt gave a sound reading.
template <typename Read, typename HashOf>
auto readUnchanged(const std::string& path, Read read, HashOf hashOf) {
  std::optional<std::string> previous;  // the last reading's id, when its times proved nothing
  for (int attempt = 1;; ++attempt) {
    const std::int64_t startNs = wallClockNs();
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.fd() < 0) throw FileSystemError("open failed", path, errno);
    const FileVersion before = fileVersionOf(file.fd(), path);
    auto result = read(file.fd(), static_cast<std::size_t>(std::max<std::int64_t>(before.size, 0)));
    if (unchangedSince(file.fd(), path, before)) {
      if (!changedTooRecently(before, startNs)) return result;
      std::string id = hashOf(result);
      if (previous == id) return result;
      previous = std::move(id);
    } else {
      previous.reset();
    }
    if (attempt >= kStableReadAttempts) throw FileChangedWhileRead();
  }
}

}  // namespace

FileContent readAndHashFile(const std::string& path, std::int64_t scannedSize,
                            const std::function<void()>& betweenPieces) {
  return readUnchanged(path, [&](int fd, std::size_t expected) {
    FileContent content;
    content.bytes.resize(expected);
    if (scannedSize <= kWholeReadLimit) {
      // One call for the size the file has now; a file that grew since is read
      // on to its end.
      content.bytes.resize(readFully(fd, content.bytes.data(), expected, path));
      if (content.bytes.size() == expected) appendRest(fd, content.bytes, path);
      content.hashHex = hashChunk(content.bytes);
      return content;
    }

    content.readInPieces = true;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 hasher;
    std::size_t position = 0;
    while (position < expected) {
      const std::size_t want = std::min(kReadPieceSize, expected - position);
      const std::size_t got = readFully(fd, content.bytes.data() + position, want, path);
      hasher.update(ByteSpan(content.bytes.data() + position, got));
      position += got;
      if (betweenPieces) betweenPieces();
      if (got < want) break;  // the file shrank since it was measured
    }
    content.bytes.resize(position);
    if (position == expected) {
      const std::size_t extra = appendRest(fd, content.bytes, path);
      if (extra > 0) hasher.update(ByteSpan(content.bytes.data() + position, extra));
    }
    content.hashHex = hasher.finishHex();
    return content;
  }, [](const FileContent& c) { return c.hashHex; });
}

WholeRead readAndHashInto(const std::string& path, ScratchBuffer& buffer, std::size_t offset) {
  return readUnchanged(path, [&](int fd, std::size_t expected) {
    buffer.grow(offset + expected, offset);
    WholeRead out;
    out.length = readFully(fd, buffer.data() + offset, expected, path);
    if (out.length == expected) {
      // A file that grew since it was measured is read on to its end.
      Bytes rest;
      if (appendRest(fd, rest, path) > 0) {
        buffer.grow(offset + expected + rest.size(), offset + expected);
        std::copy(rest.begin(), rest.end(), buffer.data() + offset + expected);
        out.length += rest.size();
      }
    }
    out.hashHex = hashChunk(ByteSpan(buffer.data() + offset, out.length));
    return out;
  }, [](const WholeRead& r) { return r.hashHex; });
}

std::string hashFileInPieces(const std::string& path, const std::function<void()>& betweenPieces,
                             std::int64_t* length) {
  ScratchBuffer piece;
  return hashFileInPieces(path, piece, betweenPieces, length);
}

std::string hashFileInPieces(const std::string& path, ScratchBuffer& buffer,
                             const std::function<void()>& betweenPieces, std::int64_t* length) {
  return readUnchanged(path, [&](int fd, std::size_t) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 hasher;
    const std::span<std::uint8_t> piece = buffer.take(kReadPieceSize);
    std::int64_t total = 0;
    for (;;) {
      const std::size_t got = readFully(fd, piece.data(), piece.size(), path);
      hasher.update(ByteSpan(piece.data(), got));
      total += static_cast<std::int64_t>(got);
      if (length) *length = total;
      if (got < piece.size()) break;
      if (betweenPieces) betweenPieces();
    }
    return hasher.finishHex();
  }, [](const std::string& id) { return id; });
}

Bytes chunkIdBytes(const std::string& hex) {
  if (hex.size() != 64) {
    throw InvalidArgumentError("hex.length", "expected 64 hex chars (32-byte SHA-256), got " +
                                                 std::to_string(hex.size()));
  }
  return fromHex(hex);
}

void chunkIdInto(const std::string& hex, Sha256Digest& id) {
  if (hex.size() != 2 * id.size()) {
    chunkIdBytes(hex);  // raises the length's refusal
    return;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int high = hexDigitValue(hex[2 * i]);
    const int low = hexDigitValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      fromHex(hex);  // raises the digit's refusal
      return;
    }
    id[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
}

}  // namespace corvane
