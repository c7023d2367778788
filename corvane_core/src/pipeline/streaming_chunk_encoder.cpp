#include "pipeline/streaming_chunk_encoder.h"

#include <libdeflate.h>

#include <algorithm>
#include <new>

#include "common/cpu_cores.h"
#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"

namespace corvane {

namespace {

// A compressor is not thread-safe and costs a few hundred KiB to set up, so
// each pool thread keeps one for all its chunks.
struct LibdeflateCompressor {
  LibdeflateCompressor() : handle(libdeflate_alloc_compressor(6)) {
    if (handle == nullptr) throw std::bad_alloc();
  }
  ~LibdeflateCompressor() { libdeflate_free_compressor(handle); }
  LibdeflateCompressor(const LibdeflateCompressor&) = delete;
  LibdeflateCompressor& operator=(const LibdeflateCompressor&) = delete;
  libdeflate_compressor* handle;
};

// `room` is scratch space kept between calls: the output is written there
// first and only the bytes produced are copied out, so no chunk-sized buffer
// is allocated and cleared for every chunk.
GzipResult libdeflateCompress(LibdeflateCompressor& compressor, ByteSpan plaintext, Bytes& room) {
  // As with zlib: nothing of 20 bytes or less can shrink, and an output room
  // of size - 1 turns "does not fit" into "keep the plaintext".
  if (plaintext.size() <= 20) return {Bytes(plaintext.begin(), plaintext.end()), false};
  if (room.size() < plaintext.size() - 1) room.resize(plaintext.size() - 1);
  const std::size_t produced =
      libdeflate_gzip_compress(compressor.handle, plaintext.data(), plaintext.size(), room.data(), plaintext.size() - 1);
  if (produced == 0) return {Bytes(plaintext.begin(), plaintext.end()), false};
  return {Bytes(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(produced)), true};
}

}  // namespace

class StreamingChunkEncoder::Slot {
 public:
  explicit Slot(const std::optional<Bytes>& key) {
    if (key) encryptor = createAesGcmEncryptor(*key);
  }
  ~Slot() {
    if (encryptor) encryptor->dispose();
  }
  std::unique_ptr<AesGcmEncryptor> encryptor;
  std::unique_ptr<LibdeflateCompressor> deflater;
  Bytes room;  // libdeflate's output space, grown to the largest chunk seen
};

GzipResult libdeflateGzipIfSmaller(ByteSpan plaintext) {
  LibdeflateCompressor compressor;
  Bytes room;
  return libdeflateCompress(compressor, plaintext, room);
}

unsigned StreamingEncoderOptions::defaultThreads() { return std::clamp(usableCores(), 1u, 16u); }

StreamingChunkEncoder::StreamingChunkEncoder(const std::optional<Bytes>& keyBytes, StreamingEncoderOptions options)
    : key_(keyBytes), options_(options), window_(std::max<std::size_t>(2, kWindowPerThread * std::size_t{options.threads})) {
  if (key_ && key_->size() != AesGcmEncryptor::kKeySize) {
    secureZero(*key_);
    throw InvalidArgumentError("Key must be 32 bytes (256 bits)");
  }
  if (options_.threads == 0) {
    inlineSlot_ = std::make_unique<Slot>(key_);
  } else {
    threads_.reserve(options_.threads);
    for (unsigned i = 0; i < options_.threads; ++i) threads_.emplace_back([this] { runThread(); });
  }
}

StreamingChunkEncoder::~StreamingChunkEncoder() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  if (key_) secureZero(*key_);
}

std::future<Bytes> StreamingChunkEncoder::submit(Chunk chunk) {
  if (inlineSlot_) {
    std::promise<Bytes> done;
    try {
      done.set_value(encode(chunk.data, *inlineSlot_));
    } catch (...) {
      done.set_exception(std::current_exception());
    }
    return done.get_future();
  }
  Job job{std::move(chunk), {}};
  std::future<Bytes> result = job.result.get_future();
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return result;
}

void StreamingChunkEncoder::runThread() {
  std::unique_ptr<Slot> slot;
  std::exception_ptr setupFailure;
  try {
    slot = std::make_unique<Slot>(key_);
  } catch (...) {
    // Reported through every job this thread takes, so the pipeline sees it.
    setupFailure = std::current_exception();
  }
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Jobs queued at shut-down are still finished: their futures may be awaited.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      if (setupFailure) std::rethrow_exception(setupFailure);
      job.result.set_value(encode(job.chunk.data, *slot));
    } catch (...) {
      job.result.set_exception(std::current_exception());
    }
  }
}

Bytes StreamingChunkEncoder::encode(ByteSpan plaintext, Slot& slot) {
  GzipResult packed;
  if (options_.compressor == ChunkCompressor::zlib) {
    packed = gzipIfSmaller(plaintext);
  } else {
    if (!slot.deflater) slot.deflater = std::make_unique<LibdeflateCompressor>();
    packed = libdeflateCompress(*slot.deflater, plaintext, slot.room);
  }
  if (!slot.encryptor) return std::move(packed.bytes);
  return slot.encryptor->encrypt(packed.bytes);
}

}  // namespace corvane
