/*
 * Decodes the fixed-size records of an index held in memory, in two passes over the same bytes:
 * the first refuses bad ranges, the second hands each record to the caller's visitor.
 */
#include "services/catalog/idx_records.h"

#include <cstring>
#include <limits>
#include <string>

#include "common/errors.h"
#include "pack/pack_format.h"

namespace corvane {

namespace {

constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The body must end where a signed 64-bit file offset can point, after the
// pack header; ordered so that nothing overflows.
bool fitsInPack(std::uint64_t offset, std::uint64_t length) {
  // Without this test, an offset of 2^64-1 and a length of 2 would wrap to 1 and pass the sum
  // below.
  if (offset > kInt64Max || length > kInt64Max) return false;
  return offset + length <= kInt64Max - kPackHeaderSize;
}

}  // namespace

void visitIdxRecords(ByteSpan bytes, const IdxRecordVisitor& visit) {
  const PackHeaderInfo header = validateIdxHeader(bytes);
  const std::uint64_t count = header.chunkCount;
  const std::uint64_t expected = kIdxHeaderSize + kIdxRecordSize * count;
  // The loops read at computed positions without further bounds checks, so extra bytes are refused
  // as much as missing ones.
  if (bytes.size() != expected) {
    throw FormatError("idx body size mismatch: header says " + std::to_string(count) + " chunks (expected " +
                      std::to_string(expected) + " bytes total), got " + std::to_string(bytes.size()) + " bytes");
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* record = bytes.data() + kIdxHeaderSize + kIdxRecordSize * i;
    if (!fitsInPack(readUint64Le(record + 32), readUint64Le(record + 40))) {
      throw FormatError("idx record " + std::to_string(i) + " has an offset or length out of range");
    }
  }
  Sha256Digest id{};
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* record = bytes.data() + kIdxHeaderSize + kIdxRecordSize * i;
    std::memcpy(id.data(), record, id.size());
    // The casts cannot turn negative: the first pass capped both values.
    const ChunkLocation location{static_cast<std::int64_t>(readUint64Le(record + 32)),
                                 static_cast<std::int64_t>(readUint64Le(record + 40))};
    // `id` is one buffer overwritten on each turn, so a visitor that keeps it must copy it.
    visit(id, static_cast<std::uint32_t>(i), location);
  }
}

}  // namespace corvane
