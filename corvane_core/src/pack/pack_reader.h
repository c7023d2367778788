#pragma once
// Reading index files, and turning an index entry into the byte range of its
// body in the pack file.
//
// PackIndex values are immutable after parse and may be shared between
// threads. Parsing costs one pass over the bytes and memory proportional to
// the record count (which the input size bounds: a record is 48 bytes).

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace corvane {

// Where one chunk's body lies, counted from the end of the pack header.
struct ChunkLocation {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  bool operator==(const ChunkLocation&) const = default;
};

// A body's place in the pack file itself: what to request from a destination
// or to cut out of a whole pack held in memory.
struct AbsoluteByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const AbsoluteByteRange&) const = default;
};

class PackIndex {
 public:
  using Entry = std::pair<std::string, ChunkLocation>;

  // Validates and reads a whole index file. Raises FormatError for a
  // truncated header, a wrong magic, a newer version, a size that does not
  // match the record count, or a record whose body could not lie in any pack
  // (offset or length above the signed 64-bit range, or an end past it).
  // A chunk id listed twice keeps its first position and the last range.
  static PackIndex parse(ByteSpan bytes);

  // Chunk id (64 lower-case hex digits) to location, in order of first
  // appearance.
  const std::vector<Entry>& entries() const { return entries_; }
  // The record count of the header (duplicates included).
  std::uint32_t chunkCount() const { return chunkCount_; }
  // The location of a chunk id, or nullptr when the index does not hold it.
  const ChunkLocation* find(const std::string& chunkId) const;

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> positions_;
  std::uint32_t chunkCount_ = 0;
};

class PackBodyReader {
 public:
  // start = offset + 16, same length. Raises InvalidArgumentError for a
  // location that no index could have produced: a negative offset
  // ("location.offset") or length ("location.length"), or a range that ends
  // past the largest possible file ("location"). Locations from
  // PackIndex::parse never raise.
  static AbsoluteByteRange absoluteRangeFor(const ChunkLocation& location);
};

}  // namespace corvane
