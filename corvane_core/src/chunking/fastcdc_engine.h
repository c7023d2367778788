#pragma once
// Content-defined chunking (FastCDC with a gear fingerprint). A cut point
// depends only on the bytes just before it, so an insertion moves the cuts
// near the change and leaves the other chunks, and their ids, as they were.
//
// The gear table, the mask widths and the mask order (the easier mask before
// the average size, the harder one after it) fix every chunk boundary of every
// store ever written: none of them may change.
//
// An engine is immutable and may be shared between threads.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"

namespace corvane {

struct FastCDCConfig {
  std::int64_t chunkerMinSize = 2048;
  std::int64_t chunkerAvgSize = 8192;
  std::int64_t chunkerMaxSize = 65536;

  static constexpr FastCDCConfig defaults() { return {2048, 8192, 65536}; }
  static constexpr FastCDCConfig largeFiles() { return {8192, 65536, 524288}; }
};

// One chunk: `data` points into the buffer it was cut from. For chunkStream the
// chunk holds a share of that read buffer, so the bytes stay valid as long as
// the chunk is held; for chunk() they stay valid as long as the caller's input.
struct Chunk {
  std::int64_t length = 0;
  ByteSpan data;
  std::shared_ptr<const Bytes> buffer;
};

// Where chunkStream reads from. read() returns how many bytes it placed in
// `out` (0 only at end of file) and raises FileSystemError on a failed read.
//
// A source that can also read at an offset (counted from where the source
// starts) without a shared position says so with canReadAt(); readAt() may
// then be called from several threads at once, and read() is not used.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual std::size_t read(std::uint8_t* out, std::size_t capacity) = 0;
  virtual bool canReadAt() const { return false; }
  // As read(), at `offset`; only for sources whose canReadAt() is true.
  virtual std::size_t readAt(std::int64_t offset, std::uint8_t* out, std::size_t capacity);
};

// A ChunkSource over an open file descriptor, read from its current position.
// A descriptor that can seek (a file) can also be read at offsets from that
// position. The descriptor stays the caller's to close.
class FdChunkSource : public ChunkSource {
 public:
  FdChunkSource(int fd, std::string path);
  std::size_t read(std::uint8_t* out, std::size_t capacity) override;
  bool canReadAt() const override { return start_ >= 0; }
  std::size_t readAt(std::int64_t offset, std::uint8_t* out, std::size_t capacity) override;

 private:
  int fd_;
  std::string path_;
  std::int64_t start_;  // the position at construction; -1 for a pipe or socket
};

class ChunkStream;

class FastCDCEngine {
 public:
  static constexpr std::size_t kReadBlockSize = 4 * 1024 * 1024;

  explicit FastCDCEngine(FastCDCConfig config = FastCDCConfig::defaults());

  const FastCDCConfig& config() const { return config_; }
  const std::array<std::uint64_t, 256>& gearTable() const { return gear_; }
  std::uint64_t maskSmall() const { return maskSmall_; }
  std::uint64_t maskLarge() const { return maskLarge_; }

  // Cuts an in-memory array; the chunks are adjacent and cover it exactly.
  std::vector<Chunk> chunk(ByteSpan data) const;

  // A pull sequence of the chunks of `source`, identical to chunk() over the
  // whole content. The source must outlive the stream.
  ChunkStream chunkStream(ChunkSource& source) const;

  // The length of the chunk that starts at `start`.
  std::int64_t findBoundary(ByteSpan data, std::int64_t start) const;

  static std::array<std::uint64_t, 256> defaultGearTable();
  static std::uint64_t mask(int bits);

 private:
  FastCDCConfig config_;
  std::array<std::uint64_t, 256> gear_;
  std::uint64_t maskSmall_;
  std::uint64_t maskLarge_;
};

// Reads 4 MiB blocks on demand: the next read happens only when the chunks of
// the previous block have been taken. A short read is not the end of the file:
// a block is filled until it is full or the source reports end of file. A read
// error raises from next(); chunks taken before stay valid. Not thread-safe.
class ChunkStream {
 public:
  ChunkStream(const FastCDCEngine& engine, ChunkSource& source, std::size_t blockSize = FastCDCEngine::kReadBlockSize);
  // The next chunk, or nothing at the end of the file.
  std::optional<Chunk> next();

 private:
  bool fill();

  const FastCDCEngine& engine_;
  ChunkSource& source_;
  std::size_t blockSize_;
  std::shared_ptr<const Bytes> buffer_;
  std::int64_t pos_ = 0;
  bool lastRead_ = false;
  bool finished_ = false;
};

}  // namespace corvane
