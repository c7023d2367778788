#include "pack/pack_reader.h"

#include <limits>

#include "common/errors.h"
#include "pack/pack_format.h"

namespace corvane {

namespace {

constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// True when a body at `offset` with `length`, placed after the pack header,
// ends at a position a signed 64-bit file offset can express. Both inputs are
// at most 2^64 - 1, so the checks are ordered to never overflow.
bool fitsInPack(std::uint64_t offset, std::uint64_t length) {
  if (offset > kInt64Max || length > kInt64Max) return false;
  return offset + length <= kInt64Max - kPackHeaderSize;  // sum of two values <= 2^63 - 1 fits in 64 bits
}

}  // namespace

PackIndex PackIndex::parse(ByteSpan bytes) {
  PackHeaderInfo header = validateIdxHeader(bytes);
  // 64-bit arithmetic: with a 32-bit count the expected size stays far below
  // 2^64 (at most about 2 * 10^11), even where size_t is 32 bits.
  const std::uint64_t count = header.chunkCount;
  const std::uint64_t expected = kIdxHeaderSize + kIdxRecordSize * count;
  const std::uint64_t actual = bytes.size();
  if (actual != expected) {
    throw FormatError("idx body size mismatch: header says " + std::to_string(count) + " chunks (expected " +
                      std::to_string(expected) + " bytes total), got " + std::to_string(actual) + " bytes");
  }

  PackIndex index;
  index.chunkCount_ = header.chunkCount;
  index.entries_.reserve(static_cast<std::size_t>(count));
  index.positions_.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* record = bytes.data() + kIdxHeaderSize + kIdxRecordSize * i;
    const std::uint64_t offset = readUint64Le(record + 32);
    const std::uint64_t length = readUint64Le(record + 40);
    if (!fitsInPack(offset, length)) {
      throw FormatError("idx record " + std::to_string(i) + " has an offset or length out of range (offset " +
                        std::to_string(offset) + ", length " + std::to_string(length) + ")");
    }
    ChunkLocation location{static_cast<std::int64_t>(offset), static_cast<std::int64_t>(length)};
    std::string id = toHex(ByteSpan(record, kChunkHashSize));
    auto [it, inserted] = index.positions_.try_emplace(id, index.entries_.size());
    if (inserted) {
      index.entries_.emplace_back(std::move(id), location);
    } else {
      index.entries_[it->second].second = location;
    }
  }
  return index;
}

const ChunkLocation* PackIndex::find(const std::string& chunkId) const {
  auto it = positions_.find(chunkId);
  return it == positions_.end() ? nullptr : &entries_[it->second].second;
}

AbsoluteByteRange PackBodyReader::absoluteRangeFor(const ChunkLocation& location) {
  if (location.offset < 0) {
    throw InvalidArgumentError("location.offset", "must be >= 0", std::to_string(location.offset));
  }
  if (location.length < 0) {
    throw InvalidArgumentError("location.length", "must be >= 0", std::to_string(location.length));
  }
  if (!fitsInPack(static_cast<std::uint64_t>(location.offset), static_cast<std::uint64_t>(location.length))) {
    throw InvalidArgumentError("location", "must end within the largest possible pack file",
                               "offset " + std::to_string(location.offset) + ", length " +
                                   std::to_string(location.length));
  }
  return AbsoluteByteRange{location.offset + static_cast<std::int64_t>(kPackHeaderSize), location.length};
}

}  // namespace corvane
