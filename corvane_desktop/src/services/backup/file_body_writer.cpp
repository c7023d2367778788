#include "services/backup/file_body_writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"
#include "encryption/aes_gcm_stream.h"
#include "hashing/content_hasher.h"
#include "services/backup/file_content_reader.h"
#include "services/backup/file_version.h"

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

// Bytes of the pack file written between two requests to start writing
// them to disk, so that the sync of the finished pack finds little to do.
constexpr std::uint64_t kWritebackStep = 32u << 20;

// The steps of storing one large file's body, each on its own thread: the
// caller's thread reads pieces into a ring of buffers; a hashing thread takes
// them in order and, with a key, a sealing thread encrypts each piece in
// place once it is hashed (one ring serves plaintext and ciphertext); a
// writing thread writes each piece, or its ciphertext, into the slot. A
// piece is read into again only once every step has finished with it. The
// ring is carved from the caller's scratch buffer, uncleared: every byte a
// step uses was read into the piece first.
class BodyPipeline {
 public:
  BodyPipeline(const Fd& in, const Fd& out, std::optional<ByteSpan> key, std::uint64_t bodyOffset,
               std::uint64_t expected, std::size_t pieceSize, ScratchBuffer& memory)
      : in_(in),
        out_(out),
        bodyOffset_(bodyOffset),
        expected_(expected),
        pieceSize_(pieceSize),
        // No more pieces than the file fills: a file just above the
        // whole-read limit costs no more than it holds.
        ring_(static_cast<std::size_t>(
            std::min<std::uint64_t>(kPipelinePieces, std::max<std::uint64_t>(1, (expected + pieceSize - 1) / pieceSize)))),
        pieces_(ring_) {
    std::uint8_t* at = memory.take(ring_ * pieceSize_).data();
    for (Piece& piece : pieces_) {
      piece.bytes = at;
      at += pieceSize_;
    }
    if (key) {
      encryptor_.emplace(*key);
    } else {
      sealed_ = kAll;  // nothing to seal: the writer takes each piece as read
    }
  }

  PipedBody run(const std::function<void()>& betweenPieces) {
    std::vector<std::thread> helpers;
    try {
      helpers.emplace_back([this] { guarded([this] { hashPieces(); }); });
      if (encryptor_) helpers.emplace_back([this] { guarded([this] { sealPieces(); }); });
      helpers.emplace_back([this] { guarded([this] { writePieces(); }); });
    } catch (...) {
      // No thread to spare: the ones started stop before the error leaves.
      guarded([] { throw; });
      for (std::thread& t : helpers) t.join();
      throw;
    }
    bool fits = false;
    guarded([&] { fits = readPieces(betweenPieces); });
    for (std::thread& t : helpers) t.join();
    if (error_) std::rethrow_exception(error_);
    if (!fits) return PipedBody{};
    if (encryptor_) {
      const Bytes tag = encryptor_->finish();
      writeAllAt(out_, bodyOffset_, {ByteSpan(encryptor_->iv())});
      writeAllAt(out_, contentOffset() + expected_, {ByteSpan(tag)});
    }
    return PipedBody{true, hasher_.finishHex()};
  }

 private:
  static constexpr std::uint64_t kAll = ~std::uint64_t{0};

  struct Piece {
    std::uint8_t* bytes = nullptr;  // pieceSize_ bytes of the ring: the plaintext, then with a key its ciphertext
    std::size_t length = 0;
  };

  std::uint64_t contentOffset() const { return bodyOffset_ + (encryptor_ ? AesGcmEncryptor::kIvSize : 0); }

  // Runs one step; its failure stops the others and is raised by run().
  template <typename Step>
  void guarded(Step step) {
    try {
      step();
    } catch (...) {
      std::lock_guard lock(mu_);
      if (!error_) error_ = std::current_exception();
      stopped_ = true;
      changed_.notify_all();
    }
  }

  // False when the file is not `expected_` bytes long (read no further).
  bool readPieces(const std::function<void()>& betweenPieces) {
    std::uint64_t position = 0;
    bool fits = true;
    for (std::uint64_t n = 0; position < expected_; ++n) {
      {
        // The writer finishes a piece after the sealer, so hashed and
        // written are the pieces every step is done with.
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return stopped_ || n < std::min(hashed_, written_) + ring_; });
        if (stopped_) return false;
      }
      Piece& piece = pieces_[n % ring_];
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize_, expected_ - position));
      piece.length = readUpTo(in_, piece.bytes, want);
      position += piece.length;
      if (piece.length < want) {
        fits = false;  // shorter than the slot
        break;
      }
      publish(n + 1, false);
      if (betweenPieces) betweenPieces();
    }
    std::uint8_t probe = 0;
    if (fits && readUpTo(in_, &probe, 1) != 0) fits = false;  // longer than the slot
    // A misfit stops the others at once: nothing of it is kept.
    publish(read_, !fits);
    return fits;
  }

  void publish(std::uint64_t read, bool stop) {
    std::lock_guard lock(mu_);
    read_ = read;
    if (read_ * pieceSize_ >= expected_ || stop) readDone_ = true;
    if (stop) stopped_ = true;
    changed_.notify_all();
  }

  // Waits until piece `n` has passed the step counted by `ready`; null once
  // every piece has been read and passed on, or the pipeline stopped.
  Piece* await(std::uint64_t n, const std::uint64_t& ready) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stopped_ || n < std::min(read_, ready) || (readDone_ && n >= read_); });
    if (stopped_ || n >= read_) return nullptr;
    return &pieces_[n % ring_];
  }

  void finished(std::uint64_t& counter) {
    std::lock_guard lock(mu_);
    ++counter;
    changed_.notify_all();
  }

  void hashPieces() {
    for (std::uint64_t n = 0;; ++n) {
      const Piece* piece = await(n, read_);
      if (!piece) return;
      hasher_.update(ByteSpan(piece->bytes, piece->length));
      finished(hashed_);
    }
  }

  void sealPieces() {
    for (std::uint64_t n = 0;; ++n) {
      // In place, so only once the hash has taken the plaintext.
      Piece* piece = await(n, hashed_);
      if (!piece) return;
      encryptor_->update(ByteSpan(piece->bytes, piece->length), piece->bytes);
      finished(sealed_);
    }
  }

  void writePieces() {
    std::uint64_t position = 0;
    std::uint64_t hinted = 0;
    for (std::uint64_t n = 0;; ++n) {
      const Piece* piece = await(n, sealed_);
      if (!piece) return;
      writeAllAt(out_, contentOffset() + position, {ByteSpan(piece->bytes, piece->length)});
      position += piece->length;
      finished(written_);
      if (position - hinted >= kWritebackStep) {
        // Only a hint: a failure leaves the work to the final sync.
        ::sync_file_range(out_.get(), static_cast<off_t>(contentOffset() + hinted),
                          static_cast<off_t>(position - hinted), SYNC_FILE_RANGE_WRITE);
        hinted = position;
      }
    }
  }

  const Fd& in_;
  const Fd& out_;
  const std::uint64_t bodyOffset_;
  const std::uint64_t expected_;
  const std::size_t pieceSize_;
  const std::size_t ring_;
  std::optional<AesGcmStreamEncryptor> encryptor_;  // the sealing thread's alone until it ends
  Sha256 hasher_;                                   // the hashing thread's alone until it ends
  std::vector<Piece> pieces_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t read_ = 0;     // pieces read
  std::uint64_t hashed_ = 0;   // pieces hashed
  std::uint64_t sealed_ = 0;   // pieces encrypted (kAll without a key)
  std::uint64_t written_ = 0;  // pieces written
  bool readDone_ = false;
  bool stopped_ = false;
  std::exception_ptr error_;
};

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

void writeBodyInPlace(std::span<std::uint8_t> content, AesGcmStreamEncryptor* encryptor, const PackFileTarget& target) {
  Fd out(target.path, O_WRONLY);
  if (!encryptor) {
    writeAllAt(out, target.offset, {ByteSpan(content)});
    return;
  }
  encryptor->restart();
  encryptor->update(ByteSpan(content), content.data());
  const Bytes tag = encryptor->finish();
  writeAllAt(out, target.offset, {ByteSpan(encryptor->iv()), ByteSpan(content), ByteSpan(tag)});
}

void writeBodyFromFile(const std::string& path, std::int64_t expectedLength, const std::string& expectedHashHex,
                       std::optional<ByteSpan> key, const PackFileTarget& target,
                       const std::function<void()>& betweenPieces) {
  ScratchBuffer pieces;
  writeBodyFromFile(path, expectedLength, expectedHashHex, key, target, pieces, betweenPieces);
}

void writeBodyFromFile(const std::string& path, std::int64_t expectedLength, const std::string& expectedHashHex,
                       std::optional<ByteSpan> key, const PackFileTarget& target, ScratchBuffer& pieces,
                       const std::function<void()>& betweenPieces) {
  const PipedBody body = pipeBodyIntoPack(path, expectedLength, key, target, pieces, betweenPieces);
  if (!body.fits || body.hashHex != expectedHashHex) changed(path);
}

PipedBody pipeBodyIntoPack(const std::string& path, std::int64_t expectedLength, std::optional<ByteSpan> key,
                           const PackFileTarget& target, const std::function<void()>& betweenPieces,
                           std::size_t pieceSize) {
  ScratchBuffer pieces;
  return pipeBodyIntoPack(path, expectedLength, key, target, pieces, betweenPieces, pieceSize);
}

PipedBody pipeBodyIntoPack(const std::string& path, std::int64_t expectedLength, std::optional<ByteSpan> key,
                           const PackFileTarget& target, ScratchBuffer& pieces,
                           const std::function<void()>& betweenPieces, std::size_t pieceSize) {
  Fd out(target.path, O_WRONLY);
  const auto expected = static_cast<std::uint64_t>(std::max<std::int64_t>(expectedLength, 0));
  // A file rewritten while it was piped would leave part old and part new
  // content in the slot: it is piped again over the same slot until one
  // reading saw no change.
  // A file changed just before it was opened is piped until two readings
  // agree, since its times cannot show a change during the reading.
  std::optional<std::string> previous;
  for (int attempt = 1;; ++attempt) {
    const std::int64_t startNs = wallClockNs();
    Fd in(path, O_RDONLY | O_NOFOLLOW);
    const FileVersion before = fileVersionOf(in.get(), path);
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    BodyPipeline pipeline(in, out, key, target.offset, expected, std::max<std::size_t>(pieceSize, 1), pieces);
    PipedBody body = pipeline.run(betweenPieces);
    if (!body.fits) return body;
    if (unchangedSince(in.get(), path, before)) {
      if (!changedTooRecently(before, startNs) || previous == body.hashHex) return body;
      previous = body.hashHex;
    } else {
      previous.reset();
    }
    if (attempt >= kStableReadAttempts) throw FileChangedWhileRead();
  }
}

}  // namespace corvane
