#include "services/restore/chunk_stream.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"
#include "encryption/aes_gcm_stream.h"
#include "hashing/content_hasher.h"

namespace corvane {

namespace {

// Pieces read ahead of the slowest of hashing and writing.
constexpr std::size_t kPiecesAhead = 8;

// The pieces of one stored body on their way through four stages, each on
// a thread of its own so that a body of gigabytes takes about as long as
// its slowest stage rather than their sum: reading (the backend), decrypting
// (an encrypted body), hashing, and writing to the sink (the caller's
// thread). Hashing and writing both take each decrypted piece, in order;
// a piece is dropped once both are done with it, and reading stays at most
// kPiecesAhead pieces ahead of them.
class PiecePipeline {
 public:
  PiecePipeline(BackupBackend& backend, const StoredChunkRange& range, const Bytes* key, std::int64_t pieceBytes)
      : backend_(backend), range_(range), key_(key), pieceBytes_(pieceBytes) {
    const auto ivSize = static_cast<std::int64_t>(AesGcmEncryptor::kIvSize);
    const auto tagSize = static_cast<std::int64_t>(AesGcmEncryptor::kTagSize);
    bodyStart_ = key ? ivSize : 0;
    bodyEnd_ = key ? range.length - tagSize : range.length;
    pieces_ = static_cast<std::size_t>((range.length + pieceBytes - 1) / pieceBytes);
    slots_.resize(std::min(pieces_, kPiecesAhead));
    // Each slot's buffer is allocated once and read into again and again.
    for (Slot& slot : slots_) slot.bytes.resize(static_cast<std::size_t>(std::min(pieceBytes, range.length)));
  }

  ~PiecePipeline() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }

  PiecePipeline(const PiecePipeline&) = delete;
  PiecePipeline& operator=(const PiecePipeline&) = delete;

  // Streams the plaintext into `sink`; its length, or nothing when a piece
  // could not be read. Raises what a stage raised (the first of them).
  std::optional<std::int64_t> run(const std::string& chunkId, ByteSink& sink) {
    threads_.emplace_back([this] { guard([this] { readAll(); }); });
    if (key_) threads_.emplace_back([this] { guard([this] { decryptAll(); }); });
    std::string computed;
    threads_.emplace_back([this, &computed] { guard([&] { computed = hashAll(); }); });
    try {
      writeAll(sink);
    } catch (...) {
      fail(std::current_exception());
    }
    {
      std::lock_guard lock(mu_);
      stop_ = stop_ || failure_ || missing_;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    if (failure_) std::rethrow_exception(failure_);
    if (missing_) return std::nullopt;
    if (computed != chunkId) throw IntegrityError("Chunk hash mismatch: expected " + chunkId + ", got " + computed);
    return bodyEnd_ - bodyStart_;
  }

 private:
  struct Slot {
    Bytes bytes;
    // The piece's share of the plaintext, within `bytes`.
    std::size_t plainAt = 0;
    std::size_t plainLength = 0;
    ByteSpan plain() const { return ByteSpan(bytes.data() + plainAt, plainLength); }
  };

  template <typename Fn>
  void guard(Fn&& fn) {
    try {
      fn();
    } catch (...) {
      fail(std::current_exception());
    }
  }

  void fail(std::exception_ptr error) {
    {
      std::lock_guard lock(mu_);
      if (!failure_) failure_ = std::move(error);
      stop_ = true;
    }
    changed_.notify_all();
  }

  // Waits until `ready` holds or the pipeline stops; false when it stopped.
  template <typename Ready>
  bool await(Ready&& ready) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stop_ || ready(); });
    return !stop_ || ready();
  }

  void advance(std::size_t& counter) {
    {
      std::lock_guard lock(mu_);
      ++counter;
    }
    changed_.notify_all();
  }

  void readAll() {
    for (std::size_t i = 0; i < pieces_; ++i) {
      if (!await([&] { return i < std::min(hashed_, written_) + slots_.size(); })) return;
      const std::int64_t at = static_cast<std::int64_t>(i) * pieceBytes_;
      const std::int64_t want = std::min(pieceBytes_, range_.length - at);
      Slot& slot = slots_[i % slots_.size()];
      ObjectRead read = backend_.readRangeInto(
          range_.packKey, range_.start + at, std::span<std::uint8_t>(slot.bytes.data(), static_cast<std::size_t>(want)));
      // A pack that ends inside the body is as missing as one that is gone;
      // a read that failed raises, as a ranged read does.
      if (!bytesOrAbsent(std::move(read), backend_.name() + ": ranged read of '" + range_.packKey + "'")) {
        {
          std::lock_guard lock(mu_);
          missing_ = true;
          stop_ = true;
        }
        changed_.notify_all();
        return;
      }
      const std::int64_t from = std::max(at, bodyStart_);
      const std::int64_t to = std::min(at + want, bodyEnd_);
      slot.plainAt = from < to ? static_cast<std::size_t>(from - at) : 0;
      slot.plainLength = from < to ? static_cast<std::size_t>(to - from) : 0;
      if (key_) {
        for (std::int64_t b = at; b < std::min(at + want, bodyStart_); ++b) iv_.push_back(slot.bytes[b - at]);
        for (std::int64_t b = std::max(at, bodyEnd_); b < at + want; ++b) tag_.push_back(slot.bytes[b - at]);
      }
      advance(read_);
      if (!key_) advance(decrypted_);
    }
  }

  void decryptAll() {
    std::unique_ptr<AesGcmStreamDecryptor> decryptor;
    for (std::size_t i = 0; i < pieces_; ++i) {
      if (!await([&] { return i < read_; })) return;
      Slot& slot = slots_[i % slots_.size()];
      // The IV is whole once the piece holding its last byte is read.
      if (!decryptor && iv_.size() == AesGcmEncryptor::kIvSize) {
        decryptor = std::make_unique<AesGcmStreamDecryptor>(*key_, iv_);
      }
      if (slot.plainLength > 0) decryptor->update(slot.plain(), slot.bytes.data() + slot.plainAt);
      if (i + 1 == pieces_) decryptor->finish(tag_);
      advance(decrypted_);
    }
  }

  std::string hashAll() {
    Sha256 hasher;
    for (std::size_t i = 0; i < pieces_; ++i) {
      if (!await([&] { return i < decrypted_; })) return {};
      hasher.update(slots_[i % slots_.size()].plain());
      advance(hashed_);
    }
    return hasher.finishHex();
  }

  void writeAll(ByteSink& sink) {
    for (std::size_t i = 0; i < pieces_; ++i) {
      if (!await([&] { return i < decrypted_; })) return;
      const ByteSpan plain = slots_[i % slots_.size()].plain();
      if (!plain.empty()) sink.write(plain);
      advance(written_);
    }
  }

  BackupBackend& backend_;
  const StoredChunkRange range_;
  const Bytes* key_;
  const std::int64_t pieceBytes_;
  std::int64_t bodyStart_ = 0;
  std::int64_t bodyEnd_ = 0;
  std::size_t pieces_ = 0;
  std::vector<Slot> slots_;
  // Written by the reader before it counts the piece holding them.
  Bytes iv_;
  Bytes tag_;

  std::mutex mu_;
  std::condition_variable changed_;
  // Pieces each stage has finished, in order.
  std::size_t read_ = 0;
  std::size_t decrypted_ = 0;
  std::size_t hashed_ = 0;
  std::size_t written_ = 0;
  bool stop_ = false;
  bool missing_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::optional<std::int64_t> streamStoredChunk(BackupBackend& backend, const StoredChunkRange& range,
                                              const std::string& chunkId, const Bytes* key, ByteSink& sink,
                                              std::int64_t pieceBytes) {
  const auto ivSize = static_cast<std::int64_t>(AesGcmEncryptor::kIvSize);
  const auto tagSize = static_cast<std::int64_t>(AesGcmEncryptor::kTagSize);
  if (key && range.length < ivSize + tagSize) throw InvalidArgumentError("Data too short to contain IV and auth tag");
  PiecePipeline pipeline(backend, range, key, std::max<std::int64_t>(pieceBytes, 1));
  return pipeline.run(chunkId, sink);
}

}  // namespace corvane
