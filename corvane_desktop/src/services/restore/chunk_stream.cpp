#include "services/restore/chunk_stream.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"
#include "encryption/aes_gcm_stream.h"
#include "encryption/aes_gcm_tag_mismatch.h"
#include "hashing/content_hasher.h"

namespace corvane {

namespace {

// Bytes handed to SHA-256 or AES-GCM at a time, the next step's bytes
// asked into the cache meanwhile.
constexpr std::size_t kCachedStepBytes = 16 * 1024;

// Runs `work(step)` over `bytes` in steps of kCachedStepBytes, asking the
// processor to bring each next step into this core's cache while the
// current one is worked on. A piece was read or decrypted on another core:
// left to itself, SHA-256 fetches it a cache line at a time as it reaches
// it and runs at about two thirds of its pace on cached bytes, which makes
// hashing the pace-setter of a large body's restore.
template <typename Work>
void inCachedSteps(std::span<std::uint8_t> bytes, Work&& work) {
  for (std::size_t at = 0; at < bytes.size(); at += kCachedStepBytes) {
    const std::size_t next = at + kCachedStepBytes;
    const std::size_t nextEnd = std::min(bytes.size(), next + kCachedStepBytes);
#if defined(__GNUC__) || defined(__clang__)
    for (std::size_t line = next; line < nextEnd; line += 64) __builtin_prefetch(bytes.data() + line, 0, 3);
#endif
    work(bytes.subspan(at, std::min(kCachedStepBytes, bytes.size() - at)));
  }
}

// The pieces of one stored body on their way through four stages, each on
// a thread of its own so that a body of gigabytes takes about as long as
// its slowest stage (hashing, here) rather than their sum: reading (the
// backend), decrypting (an encrypted body), hashing, and writing to the
// sink (the caller's thread). Hashing and writing both take each decrypted
// piece, in order; a piece's slot is read into again once both are done
// with it, and reading stays at most kStreamPiecesAhead pieces ahead of them.
// A stage that must wait sleeps until the count it waits for is reached;
// the stage that reaches it wakes that stage only, not every other.
class PiecePipeline {
 public:
  PiecePipeline(BackupBackend& backend, const StoredChunkRange& range, const Bytes* key, std::int64_t pieceBytes,
                ScratchPool& memory)
      : backend_(backend), range_(range), key_(key), pieceBytes_(pieceBytes) {
    const auto ivSize = static_cast<std::int64_t>(AesGcmEncryptor::kIvSize);
    const auto tagSize = static_cast<std::int64_t>(AesGcmEncryptor::kTagSize);
    bodyStart_ = key ? ivSize : 0;
    bodyEnd_ = key ? range.length - tagSize : range.length;
    pieces_ = static_cast<std::size_t>((range.length + pieceBytes - 1) / pieceBytes);
    slots_.resize(std::min(pieces_, kStreamPiecesAhead));
    slotBytes_ = static_cast<std::size_t>(std::min(pieceBytes, range.length));
    leases_.reserve(slots_.size());
    for (Slot& slot : slots_) {
      leases_.push_back(memory.borrow(slotBytes_));
      slot.bytes = leases_.back().buffer().take(slotBytes_).data();
    }
    // The reader waits for a quarter of the slots at a time once they are
    // all taken, instead of waking for every piece that passes.
    refill_ = std::max<std::size_t>(1, slots_.size() / 4);
  }

  ~PiecePipeline() {
    stopAll();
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
    for (auto& t : threads_) t.join();
    threads_.clear();
    if (failure_) std::rethrow_exception(failure_);
    if (missing_) return std::nullopt;
    if (computed != chunkId) throw IntegrityError("Chunk hash mismatch: expected " + chunkId + ", got " + computed);
    return bodyEnd_ - bodyStart_;
  }

 private:
  enum Stage : std::size_t { kRead, kDecrypt, kHash, kWrite, kStageCount };

  struct Slot {
    // slotBytes_ borrowed from the caller's pool, uncleared: every byte used is read first.
    std::uint8_t* bytes = nullptr;
    // The piece's share of the plaintext, within `bytes`.
    std::size_t plainAt = 0;
    std::size_t plainLength = 0;
    std::span<std::uint8_t> plain() const { return {bytes + plainAt, plainLength}; }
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
    }
    stopAll();
  }

  void stopAll() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    for (auto& wake : wake_) wake.notify_all();
  }

  // How many pieces `stage` may have taken so far; under mu_.
  std::size_t available(Stage stage) const {
    switch (stage) {
      case kRead: return std::min(done_[kHash], done_[kWrite]) + slots_.size();
      case kDecrypt: return done_[kRead];
      default: return key_ ? done_[kDecrypt] : done_[kRead];
    }
  }

  // Waits until `stage` may take piece `i`, or, when it must wait at all,
  // until it may take up to `upTo` pieces; false once the pipeline stops.
  bool await(Stage stage, std::size_t i, std::size_t upTo) {
    std::unique_lock lock(mu_);
    if (!stop_ && available(stage) <= i) {
      needs_[stage] = std::max(i + 1, upTo);
      wake_[stage].wait(lock, [&] { return stop_ || needs_[stage] == 0; });
      needs_[stage] = 0;
    }
    return !stop_;
  }

  // Counts a finished piece of `stage` and wakes the stages it lets go on.
  void advance(Stage stage) {
    std::array<bool, kStageCount> wake{};
    {
      std::lock_guard lock(mu_);
      ++done_[stage];
      for (std::size_t s = 0; s < kStageCount; ++s) {
        if (needs_[s] != 0 && available(static_cast<Stage>(s)) >= needs_[s]) {
          needs_[s] = 0;
          wake[s] = true;
        }
      }
    }
    for (std::size_t s = 0; s < kStageCount; ++s) {
      if (wake[s]) wake_[s].notify_one();
    }
  }

  void markMissing() {
    {
      std::lock_guard lock(mu_);
      missing_ = true;
    }
    stopAll();
  }

  void readAll() {
    for (std::size_t i = 0; i < pieces_; ++i) {
      if (!await(kRead, i, std::min(pieces_, i + refill_))) return;
      const std::int64_t at = static_cast<std::int64_t>(i) * pieceBytes_;
      const std::int64_t want = std::min(pieceBytes_, range_.length - at);
      Slot& slot = slots_[i % slots_.size()];
      ObjectRead read = backend_.readRangeInto(range_.packKey, range_.start + at,
                                               std::span<std::uint8_t>(slot.bytes, static_cast<std::size_t>(want)));
      // A pack that ends inside the body is as missing as one that is gone;
      // a read that failed raises, as a ranged read does.
      if (!bytesOrAbsent(std::move(read), backend_.name() + ": ranged read of '" + range_.packKey + "'")) {
        markMissing();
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
      advance(kRead);
    }
  }

  void decryptAll() {
    std::unique_ptr<AesGcmStreamDecryptor> decryptor;
    for (std::size_t i = 0; i < pieces_; ++i) {
      if (!await(kDecrypt, i, i + 1)) return;
      Slot& slot = slots_[i % slots_.size()];
      // The IV is whole once the piece holding its last byte is read.
      if (!decryptor && iv_.size() == AesGcmEncryptor::kIvSize) {
        decryptor = std::make_unique<AesGcmStreamDecryptor>(*key_, iv_);
      }
      inCachedSteps(slot.plain(), [&](std::span<std::uint8_t> step) { decryptor->update(step, step.data()); });
      if (i + 1 == pieces_) decryptor->finish(tag_);
      advance(kDecrypt);
    }
  }

  std::string hashAll() {
    Sha256 hasher;
    for (std::size_t i = 0; i < pieces_; ++i) {
      if (!await(kHash, i, i + 1)) return {};
      inCachedSteps(slots_[i % slots_.size()].plain(), [&](std::span<std::uint8_t> step) { hasher.update(step); });
      advance(kHash);
    }
    return hasher.finishHex();
  }

  void writeAll(ByteSink& sink) {
    for (std::size_t i = 0; i < pieces_; ++i) {
      if (!await(kWrite, i, i + 1)) return;
      const ByteSpan plain = slots_[i % slots_.size()].plain();
      if (!plain.empty()) sink.write(plain);
      advance(kWrite);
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
  std::vector<ScratchPool::Lease> leases_;  // the slots' memory, given back with the pipeline
  std::size_t slotBytes_ = 0;
  std::size_t refill_ = 1;
  // Written by the reader before it counts the piece holding them.
  Bytes iv_;
  Bytes tag_;

  std::mutex mu_;
  // Pieces each stage has finished, in order.
  std::array<std::size_t, kStageCount> done_{};
  // The count a sleeping stage waits for `available` to reach; 0 while it
  // does not wait (or once it has been woken).
  std::array<std::size_t, kStageCount> needs_{};
  std::array<std::condition_variable, kStageCount> wake_;
  bool stop_ = false;
  bool missing_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::optional<std::int64_t> streamStoredChunk(BackupBackend& backend, const StoredChunkRange& range,
                                              const std::string& chunkId, const Bytes* key, ByteSink& sink,
                                              std::int64_t pieceBytes) {
  ScratchPool pieces(static_cast<std::size_t>(std::max<std::int64_t>(pieceBytes, 1)));
  return streamStoredChunk(backend, range, chunkId, key, sink, pieces, pieceBytes);
}

std::optional<std::int64_t> streamStoredChunk(BackupBackend& backend, const StoredChunkRange& range,
                                              const std::string& chunkId, const Bytes* key, ByteSink& sink,
                                              ScratchPool& pieces, std::int64_t pieceBytes) {
  const auto ivSize = static_cast<std::int64_t>(AesGcmEncryptor::kIvSize);
  const auto tagSize = static_cast<std::int64_t>(AesGcmEncryptor::kTagSize);
  if (key && range.length < ivSize + tagSize) throw InvalidArgumentError("Data too short to contain IV and auth tag");
  PiecePipeline pipeline(backend, range, key, std::max<std::int64_t>(pieceBytes, 1), pieces);
  return pipeline.run(chunkId, sink);
}

std::optional<std::int64_t> streamUnderEitherKey(
    const StreamKeys& keys, const std::function<std::optional<std::int64_t>(const Bytes* key)>& attempt) {
  std::exception_ptr first;
  try {
    return attempt(keys.first);
  } catch (const std::exception& e) {
    if (!keys.second || !isTagMismatch(e)) throw;
    first = std::current_exception();
  }
  try {
    return attempt(keys.second);
  } catch (const std::exception& e) {
    if (!isTagMismatch(e)) throw;
  }
  std::rethrow_exception(first);
}

}  // namespace corvane
