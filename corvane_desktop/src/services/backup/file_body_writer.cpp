#include "services/backup/file_body_writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"
#include "encryption/aes_gcm_stream.h"
#include "hashing/content_hasher.h"
#include "services/backup/file_content_reader.h"

namespace corvane {

namespace {

class Fd {
 public:
  Fd(const std::string& path, int flags) : path_(path), fd_(::open(path.c_str(), flags | O_CLOEXEC)) {
    if (fd_ < 0) throw FileSystemError("open failed", path, errno);
  }
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
};

// Writes every byte of the pieces at `offset`, in as few calls as the system allows.
void writeAllAt(const Fd& out, std::uint64_t offset, std::initializer_list<ByteSpan> pieces) {
  iovec vec[3];
  int count = 0;
  for (ByteSpan p : pieces) {
    if (p.empty()) continue;
    vec[count++] = iovec{const_cast<std::uint8_t*>(p.data()), p.size()};
  }
  int first = 0;
  while (first < count) {
    const ssize_t n = ::pwritev(out.get(), vec + first, count - first, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError("write of pack file failed", out.path(), errno);
    }
    offset += static_cast<std::uint64_t>(n);
    std::size_t left = static_cast<std::size_t>(n);
    while (first < count && left >= vec[first].iov_len) left -= vec[first++].iov_len;
    if (first < count) {
      vec[first].iov_base = static_cast<std::uint8_t*>(vec[first].iov_base) + left;
      vec[first].iov_len -= left;
    }
  }
}

std::size_t readUpTo(const Fd& in, std::uint8_t* out, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(in.get(), out + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError("read failed", in.path(), errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Said in words: the read itself went well, so no system error number
// belongs in the message.
[[noreturn]] void changed(const std::string& path) {
  throw StateError("file changed while it was being backed up: '" + path +
                   "' was modified between reading and storing it, so it was not stored this time (the next "
                   "backup stores it again)");
}

}  // namespace

std::int64_t storedBodyLength(std::int64_t contentLength, bool encrypted) {
  return contentLength + (encrypted ? static_cast<std::int64_t>(AesGcmEncryptor::kOverhead) : 0);
}

void writeBodyFromMemory(Bytes& content, std::optional<ByteSpan> key, const PackFileTarget& target) {
  Fd out(target.path, O_WRONLY);
  if (!key) {
    writeAllAt(out, target.offset, {ByteSpan(content)});
    return;
  }
  AesGcmStreamEncryptor encryptor(*key);
  encryptor.update(content, content.data());
  const Bytes tag = encryptor.finish();
  writeAllAt(out, target.offset, {ByteSpan(encryptor.iv()), ByteSpan(content), ByteSpan(tag)});
}

void writeBodyFromFile(const std::string& path, std::int64_t expectedLength, const std::string& expectedHashHex,
                       std::optional<ByteSpan> key, const PackFileTarget& target,
                       const std::function<void()>& betweenPieces) {
  Fd in(path, O_RDONLY | O_NOFOLLOW);
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Fd out(target.path, O_WRONLY);
  std::optional<AesGcmStreamEncryptor> encryptor;
  if (key) encryptor.emplace(*key);
  const std::uint64_t contentAt = target.offset + (key ? AesGcmEncryptor::kIvSize : 0);
  const auto expected = static_cast<std::uint64_t>(std::max<std::int64_t>(expectedLength, 0));

  Sha256 hasher;
  Bytes piece(kReadPieceSize);
  std::uint64_t position = 0;
  while (position < expected) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), expected - position));
    const std::size_t got = readUpTo(in, piece.data(), want);
    if (got < want) changed(path);  // shorter than when it was hashed
    const ByteSpan bytes(piece.data(), got);
    hasher.update(bytes);
    if (encryptor) encryptor->update(bytes, piece.data());
    writeAllAt(out, contentAt + position, {bytes});
    position += got;
    if (betweenPieces) betweenPieces();
  }
  std::uint8_t probe = 0;
  if (readUpTo(in, &probe, 1) != 0) changed(path);  // longer than when it was hashed
  if (hasher.finishHex() != expectedHashHex) changed(path);
  if (encryptor) {
    const Bytes tag = encryptor->finish();
    writeAllAt(out, target.offset, {ByteSpan(encryptor->iv())});
    writeAllAt(out, contentAt + expected, {ByteSpan(tag)});
  }
}

}  // namespace corvane
