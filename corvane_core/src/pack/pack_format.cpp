/*
 * Builds the fixed-size headers and records of pack and index files and checks index headers on
 * reading. Each builder starts from a zero-filled buffer and writes its fields at fixed offsets,
 * so whatever it does not write stays as reserved zeros. Arguments are checked before any buffer
 * is built. Multi-byte fields go through the put and read helpers, which makes the bytes
 * independent of the host's byte order.
 */
#include "pack/pack_format.h"

#include <cstring>
#include <limits>
#include <string>

#include "common/errors.h"

namespace corvane {

namespace {

constexpr std::uint8_t kPackMagic[4] = {'C', 'V', 'P', 'K'};
constexpr std::uint8_t kIdxMagic[4] = {'C', 'V', 'I', 'X'};

// The size test comes first so that memcmp does not read past a short buffer.
bool matchesMagic(ByteSpan bytes) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), kIdxMagic, 4) == 0;
}

}  // namespace

// Writes the lowest byte first: 0x01020304 becomes 04 03 02 01. The caller must provide four
// writable bytes.
void putUint32Le(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void putUint64Le(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Starts at the highest byte, in[3], and shifts it up as the lower ones follow. Nothing checks the
// length here, so four readable bytes are a precondition.
std::uint32_t readUint32Le(const std::uint8_t* in) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | in[i];
  return value;
}

std::uint64_t readUint64Le(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | in[i];
  return value;
}

Bytes buildPackHeader() {
  Bytes header(kPackHeaderSize, 0);
  std::memcpy(header.data(), kPackMagic, 4);
  putUint32Le(header.data() + 4, kPackFormatVersion);
  return header;
}

Bytes buildIdxHeader(std::int64_t chunkCount) {
  // Must precede the upper bound: cast to unsigned, -1 would turn into a huge value and be
  // reported as too large.
  if (chunkCount < 0) throw InvalidArgumentError("chunkCount", "must be >= 0", std::to_string(chunkCount));
  // The field is 32 bits wide; writing a larger count would silently truncate
  // it and make the index unreadable.
  if (static_cast<std::uint64_t>(chunkCount) > std::numeric_limits<std::uint32_t>::max()) {
    throw InvalidArgumentError("chunkCount", "must be <= 4294967295", std::to_string(chunkCount));
  }
  Bytes header(kIdxHeaderSize, 0);
  std::memcpy(header.data(), kIdxMagic, 4);
  putUint32Le(header.data() + 4, kIdxFormatVersion);
  putUint32Le(header.data() + 8, static_cast<std::uint32_t>(chunkCount));
  return header;
}

Bytes buildIdxRecord(ByteSpan hash, std::int64_t offset, std::int64_t length) {
  // The memcpy below copies exactly kChunkHashSize bytes, so a shorter hash would be read past its
  // end.
  if (hash.size() != kChunkHashSize) {
    throw InvalidArgumentError("hash.length", "must be exactly 32 bytes (raw SHA-256)", std::to_string(hash.size()));
  }
  if (offset < 0) throw InvalidArgumentError("offset", "must be >= 0", std::to_string(offset));
  if (length < 0) throw InvalidArgumentError("length", "must be >= 0", std::to_string(length));
  Bytes record(kIdxRecordSize, 0);
  std::memcpy(record.data(), hash.data(), kChunkHashSize);
  // The offset starts right after the 32-byte hash and the length 8 bytes later, ending at 48.
  // Both are known to be non-negative, so the casts keep their values.
  putUint64Le(record.data() + 32, static_cast<std::uint64_t>(offset));
  putUint64Le(record.data() + 40, static_cast<std::uint64_t>(length));
  return record;
}

PackHeaderInfo validateIdxHeader(ByteSpan bytes) {
  // Size comes before magic and version, so the fixed-offset reads below stay inside the buffer,
  // and a short input is reported as truncated whatever it contains.
  if (bytes.size() < kIdxHeaderSize) {
    throw FormatError("idx header truncated: got " + std::to_string(bytes.size()) + " bytes, need 16");
  }
  if (!matchesMagic(bytes)) throw FormatError("not an idx file (magic mismatch)");
  PackHeaderInfo info;
  info.version = readUint32Le(bytes.data() + 4);
  // Compared as unsigned, so 0xFFFFFFFF counts as newer rather than as -1.
  if (info.version > kIdxFormatVersion) {
    throw FormatError("idx file format version " + std::to_string(info.version) +
                      " is newer than supported (1). Upgrade Corvane to read this idx.");
  }
  info.chunkCount = readUint32Le(bytes.data() + 8);
  return info;
}

}  // namespace corvane
