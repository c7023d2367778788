/*
 * Cuts bytes into chunks where a fingerprint of the content has its low bits all zero, so equal
 * content tends to be cut alike wherever it lies. chunk() works on bytes already in memory, while
 * ChunkStream reads blocks from a ChunkSource and carries the uncut tail into the next buffer.
 * Both take their cuts from findBoundary and treat a short tail alike, so they must change
 * together to keep giving the same chunks.
 */
#include "chunking/fastcdc_engine.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "common/errors.h"

namespace corvane {

namespace {
// Base-two logarithm rounded down: 8192 gives 13, and so does 10000. Values of 1 or less give 0.
int halvings(std::int64_t v) {
  int bits = 0;
  while (v > 1) {
    v /= 2;
    ++bits;
  }
  return bits;
}
}  // namespace

// Fixed start and multiplier make the table the same on every run; the arithmetic wraps at 64
// bits. Changing a constant moves the cuts and so the chunks of unchanged data.
std::array<std::uint64_t, 256> FastCDCEngine::defaultGearTable() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t x = 0x5A5A5A5AULL;
  for (auto& entry : table) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    entry = x;
  }
  return table;
}

std::uint64_t FastCDCEngine::mask(int bits) {
  // Shifting a 64-bit value by 64 or more is undefined, hence the separate case.
  if (bits >= 64) return ~0ULL;
  return (1ULL << bits) - 1;
}

// With an average of 8192 the small mask has 12 bits (a hit about once in 4096 bytes) and the
// large one 14 (once in 16384).
FastCDCEngine::FastCDCEngine(FastCDCConfig config)
    : config_(config),
      gear_(defaultGearTable()),
      maskSmall_(mask(halvings(config.chunkerAvgSize / 2))),
      maskLarge_(mask(halvings(config.chunkerAvgSize * 2))) {}

// Returns a length counted from start, not an offset into data. The fingerprint begins at zero on
// each call, so a cut depends only on the bytes from start onward.
std::int64_t FastCDCEngine::findBoundary(ByteSpan data, std::int64_t start) const {
  const std::int64_t remaining = static_cast<std::int64_t>(data.size()) - start;
  const std::int64_t limit = std::min(config_.chunkerMaxSize, remaining);
  const std::int64_t middle = std::min(config_.chunkerAvgSize, limit);
  const std::uint8_t* p = data.data() + start;
  std::uint64_t fp = 0;
  // Bytes below the minimum are skipped unhashed. With a minimum of 2048, the earliest content cut
  // has length 2049.
  std::int64_t i = config_.chunkerMinSize;
  // The easier mask applies before the average size and the harder one after
  // it; stores depend on this order, so it must stay as it is.
  while (i < middle) {
    fp = (fp << 1) + gear_[p[i]];
    ++i;
    if ((fp & maskSmall_) == 0) return i;
  }
  while (i < limit) {
    fp = (fp << 1) + gear_[p[i]];
    ++i;
    if ((fp & maskLarge_) == 0) return i;
  }
  return limit;
}

std::vector<Chunk> FastCDCEngine::chunk(ByteSpan data) const {
  std::vector<Chunk> out;
  const std::int64_t size = static_cast<std::int64_t>(data.size());
  std::int64_t pos = 0;
  while (pos < size) {
    // A tail no longer than the minimum is not searched; it becomes the last chunk below.
    if (size - pos <= config_.chunkerMinSize) break;
    std::int64_t n = findBoundary(data, pos);
    // The null owner means the chunk only points into data, which must outlive it.
    out.push_back(Chunk{n, data.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(n)), nullptr});
    pos += n;
  }
  if (pos < size) {
    out.push_back(Chunk{size - pos, data.subspan(static_cast<std::size_t>(pos)), nullptr});
  }
  return out;
}

ChunkStream FastCDCEngine::chunkStream(ChunkSource& source) const { return ChunkStream(*this, source); }

std::size_t ChunkSource::readAt(std::int64_t, std::uint8_t*, std::size_t) {
  throw StateError("ChunkSource: this source cannot be read at an offset");
}

FdChunkSource::FdChunkSource(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), start_(static_cast<std::int64_t>(::lseek(fd, 0, SEEK_CUR))) {}

// Offsets count from where the descriptor stood at construction. pread leaves the position alone,
// so read() is not disturbed.
std::size_t FdChunkSource::readAt(std::int64_t offset, std::uint8_t* out, std::size_t capacity) {
  for (;;) {
    ssize_t n = ::pread(fd_, out, capacity, static_cast<off_t>(start_ + offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    throw FileSystemError("read failed", path_, errno);
  }
}

std::size_t FdChunkSource::read(std::uint8_t* out, std::size_t capacity) {
  for (;;) {
    ssize_t n = ::read(fd_, out, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    throw FileSystemError("read failed", path_, errno);
  }
}

ChunkStream::ChunkStream(const FastCDCEngine& engine, ChunkSource& source, std::size_t blockSize)
    : engine_(engine), source_(source), blockSize_(blockSize) {}

// Reads the next block behind the carry (the unconsumed tail of the previous
// working buffer). Returns false when there is nothing more to chunk.
bool ChunkStream::fill() {
  const std::size_t carry = buffer_ ? buffer_->size() - static_cast<std::size_t>(pos_) : 0;
  // A fresh buffer is needed each time, since chunks already handed out still point into the old
  // one.
  auto next = std::make_shared<Bytes>(carry + blockSize_);
  if (carry) std::copy(buffer_->begin() + pos_, buffer_->end(), next->begin());
  std::size_t got = 0;
  // Keep reading until the block is full or the source is at its end: a short
  // read (a pipe, a network file) does not mean the file has ended.
  while (got < blockSize_) {
    std::size_t n = source_.read(next->data() + carry + got, blockSize_ - got);
    if (n == 0) break;
    got += n;
  }
  // A source that ends exactly on a block boundary is noticed only by the next fill, which reads
  // nothing.
  lastRead_ = got < blockSize_;
  next->resize(carry + got);
  buffer_ = std::move(next);
  pos_ = 0;
  // True also when nothing was read but a carry remains to be cut.
  return !buffer_->empty();
}

std::optional<Chunk> ChunkStream::next() {
  if (finished_) return std::nullopt;
  const auto& cfg = engine_.config();
  for (;;) {
    // Until the source has ended, a full maximum size must be in view; otherwise findBoundary
    // would take the buffer's end for the data's end and cut there.
    if (!buffer_ || pos_ >= static_cast<std::int64_t>(buffer_->size()) ||
        (!lastRead_ && static_cast<std::int64_t>(buffer_->size()) - pos_ < cfg.chunkerMaxSize)) {
      if (buffer_ && lastRead_) {
        finished_ = true;
        buffer_.reset();
        return std::nullopt;
      }
      if (!fill()) {
        finished_ = true;
        buffer_.reset();
        return std::nullopt;
      }
      // Checks again, because one block may still leave less than the maximum size.
      continue;
    }
    const std::int64_t size = static_cast<std::int64_t>(buffer_->size());
    const std::int64_t left = size - pos_;
    std::int64_t n = left > cfg.chunkerMinSize ? engine_.findBoundary(*buffer_, pos_) : left;
    // Sharing buffer_ keeps the chunk's bytes alive after the stream moves on.
    Chunk c{n, ByteSpan(*buffer_).subspan(static_cast<std::size_t>(pos_), static_cast<std::size_t>(n)), buffer_};
    pos_ += n;
    return c;
  }
}

}  // namespace corvane
