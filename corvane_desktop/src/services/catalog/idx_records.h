#pragma once
// Reading the records of an index file straight into raw digests, for the
// catalog: unlike PackIndex::parse it builds no text id and no map per
// record, so reading the index of a pack with a million chunks costs no more
// than the index bytes themselves.
//
// The checks are those of PackIndex::parse (header, size against the record
// count, every record's range within the largest possible pack); the whole
// index is checked before the first record is visited, so a malformed index
// visits nothing. Pure; any thread.

#include <cstdint>
#include <functional>

#include "common/bytes.h"
#include "hashing/content_hasher.h"
#include "pack/pack_reader.h"

namespace corvane {

using IdxRecordVisitor = std::function<void(const Sha256Digest& id, std::uint32_t record, const ChunkLocation&)>;

// Visits every record in file order. Raises FormatError for a malformed index.
void visitIdxRecords(ByteSpan bytes, const IdxRecordVisitor& visit);

}  // namespace corvane
