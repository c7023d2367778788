#pragma once
// ChunkTable: the catalog's map from chunk id to where the chunk's body is
// stored, kept compact for sets with millions of chunks.
//
// Chunk ids are held as their raw 32-byte SHA-256 digests and packs by their
// number in the catalog's pack list, so one chunk costs 56 bytes in one
// sorted array (no per-entry allocation): a million chunks take about 56 MB,
// where a map of 64-character strings would take hundreds.
//
// Built in two steps: add() every index record, packs numbered in priority
// order, then seal() once; lookups are valid only after seal(). For an id in
// several packs the lowest pack number wins; for an id listed twice in one
// index, the record listed last wins (as PackIndex keeps the last range).
// Not thread-safe while building; a sealed table is immutable and may be
// read from any number of threads. add() is amortised O(1), seal()
// O(n log n) in place, find() O(log n).

#include <algorithm>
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
  std::uint32_t pack = 0;    // position in the catalog's pack list
  std::uint32_t record = 0;  // position of the record in its index
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

class ChunkTable {
 public:
  void add(const Sha256Digest& id, std::uint32_t pack, std::uint32_t record, const ChunkLocation& location);
  // Room for `more` records beyond those added (an index's, before its
  // records are added): the table then grows once per index, at least
  // doubling, instead of record by record, and a single index fills exactly
  // the room it needs, so seal() has nothing to give back.
  void reserveMore(std::size_t more);
  // Sorts and keeps one record per id as described above. Returns, for each
  // pack number below packCount, how many distinct ids its index holds
  // (those another pack supplies included). With `keepAlternatives` every
  // pack that holds an id keeps its record (one per pack), so a reader can
  // turn to the next pack when the first one is gone.
  std::vector<std::uint32_t> seal(std::size_t packCount, bool keepAlternatives = false);

  // The record of the lowest pack number that holds the id.
  const ChunkRecord* find(const Sha256Digest& id) const;
  // Every record of the id, lowest pack number first (one, unless sealed
  // with keepAlternatives).
  std::vector<const ChunkRecord*> findAll(const Sha256Digest& id) const;
  // Records while building; distinct ids once sealed.
  std::size_t size() const { return sealed_ ? distinct_ : records_.size(); }
  // Drops records added after the table had `count` of them (an index that
  // failed half-way); only while building.
  void truncate(std::size_t count) {
    prefixStarts_.clear();
    records_.resize(std::min(count, records_.size()));
  }

 private:
  static constexpr std::size_t kPrefixes = 1u << 16;
  // Below this many records a search of the whole table is as quick.
  static constexpr std::size_t kPrefixedFrom = 4096;
  static std::size_t prefixOf(const Sha256Digest& id) { return std::size_t{id[0]} << 8 | id[1]; }

  std::vector<ChunkRecord> records_;
  bool sealed_ = false;
  std::size_t distinct_ = 0;
  // Once sealed (and large): the first record of each two-byte id prefix,
  // and the end of the table last. Empty: find() searches the whole table.
  std::vector<std::uint32_t> prefixStarts_;
};

// Reads a chunk id written as 64 hexadecimal digits. With `lowerCaseOnly` an
// id with any upper-case digit reads as nothing; otherwise either case is
// accepted. Anything that is not 64 hex digits reads as nothing.
std::optional<Sha256Digest> parseChunkId(std::string_view hex, bool lowerCaseOnly = false);

}  // namespace corvane
