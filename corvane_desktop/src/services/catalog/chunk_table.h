#pragma once
// ChunkTable: the catalog's map from chunk id to where the chunk's body is
// stored, kept compact for sets with millions of chunks.
//
// Chunk ids are held as their raw 32-byte SHA-256 digests and packs by their
// number in the catalog's pack list, so one chunk costs 56 bytes (a sorted
// array, no per-entry allocation): a million chunks take about 56 MB instead
// of the hundreds a map of 64-character strings would.
//
// Built in two steps: add() every record in priority order (the first record
// of an id wins), then seal() once; lookups are valid only after seal().
// Not thread-safe while building; a sealed table is immutable and may be read
// from any number of threads. add() is amortised O(1), seal() O(n log n),
// find() O(log n).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "hashing/content_hasher.h"
#include "pack/pack_reader.h"

namespace corvane {

struct ChunkRecord {
  Sha256Digest id{};
  std::uint32_t pack = 0;  // position in the catalog's pack list
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

class ChunkTable {
 public:
  void add(const Sha256Digest& id, std::uint32_t pack, const ChunkLocation& location);
  // Sorts by id and keeps, for each id, the record added first.
  void seal();

  const ChunkRecord* find(const Sha256Digest& id) const;
  std::size_t size() const { return records_.size(); }

 private:
  std::vector<ChunkRecord> records_;
  bool sealed_ = true;
};

// Reads a chunk id written as 64 hexadecimal digits. With `lowerCaseOnly` an
// id with any upper-case digit reads as nothing; otherwise either case is
// accepted. Anything that is not 64 hex digits reads as nothing.
std::optional<Sha256Digest> parseChunkId(std::string_view hex, bool lowerCaseOnly = false);

}  // namespace corvane
