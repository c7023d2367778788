#pragma once
// The reads of a folder restore: which byte ranges of which packs are read,
// in what order, and which files each chunk read gives.
//
// A backup run stores all its new files in one pack, so a restore of a
// large tree wants most of one or a few very large packs. Downloading such a
// pack whole (it may be larger than memory, and larger than the catalog's
// pack cache, so every file would download it again) or reading each file by
// a range of its own (one request per file) are both far from the disk's or
// the network's speed. The plan instead reads each pack front to back in
// segments of at most kSegmentBytes (1 MiB: large enough that a request
// carries many small files, small enough that 16 loops hold little):
//  - in packs of which at least a quarter of the chunks are wanted (the
//    catalog's planRestore), neighbouring wanted chunks share one read when
//    the unwanted bytes between them are at most kDenseGapBytes, so such a
//    pack is read about once, in pieces;
//  - in other packs only chunks that lie directly next to each other share a
//    read; nothing unwanted is read.
// A chunk larger than a segment is read on its own. Each distinct chunk is
// read once, however many selected files have its content.
//
// Pure planning over a loaded catalog; one thread. Cost: one catalog lookup
// per file, a sort of the wanted chunks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/catalog/chunk_resolver.h"

namespace corvane {

struct PlannedChunk {
  std::string_view id;        // lower-case chunk id: a view of the caller's
  std::int64_t start = 0;     // absolute offset of the stored body in its pack
  std::int64_t length = 0;    // stored length
  std::vector<std::size_t> files;  // indexes of the files with this content, in selection order
};

// One ranged read of a pack and the chunks it holds, in offset order.
struct ReadSegment {
  std::string packKey;
  std::int64_t start = 0;
  std::int64_t length = 0;
  std::vector<PlannedChunk> chunks;
};

struct RestoreReadPlan {
  std::vector<ReadSegment> segments;  // packs in first-wanted order, offsets ascending
  std::vector<std::size_t> notInCatalog;  // files whose chunk the catalog lacks, in selection order
};

inline constexpr std::int64_t kSegmentBytes = 1024 * 1024;
inline constexpr std::int64_t kDenseGapBytes = 512 * 1024;

// `chunkIds[i]` is the lower-case chunk id of file i, or empty for a file
// that is not planned (it has no id, or its path was refused). The plan's
// chunk ids view these: they must outlive the plan. Memory: about 100 bytes
// per distinct chunk, besides the ids.
RestoreReadPlan planRestoreReads(const ChunkResolver& resolver, const std::vector<std::string_view>& chunkIds,
                                 std::int64_t segmentBytes = kSegmentBytes,
                                 std::int64_t denseGapBytes = kDenseGapBytes);
RestoreReadPlan planRestoreReads(const ChunkResolver& resolver, const std::vector<std::string>& chunkIds,
                                 std::int64_t segmentBytes = kSegmentBytes,
                                 std::int64_t denseGapBytes = kDenseGapBytes);

}  // namespace corvane
