#pragma once
// The byte layout of pack files (.pack) and index files (.idx): headers,
// index records and index header validation. docs/pack-format.md describes
// both formats. All integers are little-endian.
//
// Pure functions without shared state: callable from any thread. Each costs
// time and memory proportional to the bytes it builds (16 or 48).

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace corvane {

inline constexpr std::size_t kPackHeaderSize = 16;
inline constexpr std::size_t kIdxHeaderSize = 16;
inline constexpr std::size_t kIdxRecordSize = 48;
inline constexpr std::size_t kChunkHashSize = 32;
inline constexpr std::uint32_t kPackFormatVersion = 1;
inline constexpr std::uint32_t kIdxFormatVersion = 1;

// What validateIdxHeader read from an index header.
struct PackHeaderInfo {
  std::uint32_t version = 0;
  std::uint32_t chunkCount = 0;
};

// "CVPK", version 1, eight reserved zero bytes.
Bytes buildPackHeader();

// "CVIX", version 1, the record count, four reserved zero bytes. A negative
// count, or one above what the 32-bit field holds, is an InvalidArgumentError
// naming "chunkCount".
Bytes buildIdxHeader(std::int64_t chunkCount);

// One 48-byte record: the raw 32-byte digest, then offset and length as
// unsigned 64-bit. Raises InvalidArgumentError for a hash that is not 32
// bytes ("hash.length"), then a negative offset ("offset"), then a negative
// length ("length").
Bytes buildIdxRecord(ByteSpan hash, std::int64_t offset, std::int64_t length);

// Checks the first 16 bytes of an index file (size, magic, version) and
// returns its version and record count. Raises FormatError with the fixed
// texts of the format; versions 0 and 1 are accepted. Does not look at the
// reserved bytes nor at anything after the header.
PackHeaderInfo validateIdxHeader(ByteSpan bytes);

// Little-endian helpers shared by the pack code.
void putUint32Le(std::uint8_t* out, std::uint32_t value);
void putUint64Le(std::uint8_t* out, std::uint64_t value);
std::uint32_t readUint32Le(const std::uint8_t* in);
std::uint64_t readUint64Le(const std::uint8_t* in);

}  // namespace corvane
