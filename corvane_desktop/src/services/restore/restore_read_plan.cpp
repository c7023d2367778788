/*
 * Groups the chunks that a set of files needs into ranged reads, in two passes. The first folds
 * repeated ids into one chunk and resolves each to a byte range in a pack; the resolver then names
 * the packs worth reading across gaps. The second sorts each pack's chunks by offset and merges
 * neighbours greedily, moving them out of the working list into the plan.
 */
#include "services/restore/restore_read_plan.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "pack/pack_reader.h"

namespace corvane {

RestoreReadPlan planRestoreReads(const ChunkResolver& resolver, const std::vector<std::string>& chunkIds,
                                 std::int64_t segmentBytes, std::int64_t denseGapBytes) {
  // The views point into the caller's strings, not into this temporary vector, so the plan's ids
  // stay valid after it is gone.
  return planRestoreReads(resolver, std::vector<std::string_view>(chunkIds.begin(), chunkIds.end()), segmentBytes,
                          denseGapBytes);
}

RestoreReadPlan planRestoreReads(const ChunkResolver& resolver, const std::vector<std::string_view>& chunkIds,
                                 std::int64_t segmentBytes, std::int64_t denseGapBytes) {
  RestoreReadPlan plan;
  std::vector<PlannedChunk> chunks;
  std::vector<std::uint32_t> packOfChunk;
  std::unordered_map<std::string_view, std::size_t> chunkById;
  chunkById.reserve(chunkIds.size());
  std::vector<std::string> packs;  // in first-wanted order
  std::unordered_map<std::string, std::size_t> packIndex;
  std::vector<std::string_view> wanted;
  // Room for every file's chunk at once: a restore point's chunks are
  // nearly all distinct, and growing by doubling would copy the list and
  // fault in fresh memory at every step.
  chunks.reserve(chunkIds.size());
  packOfChunk.reserve(chunkIds.size());
  wanted.reserve(chunkIds.size());

  for (std::size_t file = 0; file < chunkIds.size(); ++file) {
    const std::string_view id = chunkIds[file];
    if (id.empty()) continue;
    // Only located ids enter chunkById, so a repeated id that the catalog lacks is looked up again
    // and each of its files lands in notInCatalog.
    if (auto known = chunkById.find(id); known != chunkById.end()) {
      chunks[known->second].files.push_back(file);
      continue;
    }
    std::optional<ChunkPackLocation> location = resolver.locate(id);
    if (!location) {
      plan.notInCatalog.push_back(file);
      continue;
    }
    const AbsoluteByteRange range = PackBodyReader::absoluteRangeFor(location->location);
    auto [pack, added] = packIndex.emplace(location->packKey, packs.size());
    if (added) packs.push_back(location->packKey);
    chunkById.emplace(id, chunks.size());
    chunks.push_back(PlannedChunk{id, range.start, range.length, {file}});
    packOfChunk.push_back(static_cast<std::uint32_t>(pack->second));
    wanted.push_back(id);
  }

  const std::vector<std::string> densePacks = resolver.planRestore(std::span<const std::string_view>(wanted));
  std::vector<std::string_view>().swap(wanted);
  const std::unordered_set<std::string> dense(densePacks.begin(), densePacks.end());
  std::vector<std::vector<std::size_t>> chunksOfPack(packs.size());
  for (std::size_t c = 0; c < chunks.size(); ++c) chunksOfPack[packOfChunk[c]].push_back(c);

  for (std::size_t p = 0; p < packs.size(); ++p) {
    std::vector<std::size_t>& order = chunksOfPack[p];
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return chunks[a].start < chunks[b].start; });
    const std::int64_t gapAllowed = dense.count(packs[p]) ? denseGapBytes : 0;
    ReadSegment segment;
    for (std::size_t c : order) {
      PlannedChunk& chunk = chunks[c];
      if (!segment.chunks.empty()) {
        const std::int64_t end = segment.start + segment.length;
        // A chunk lying inside the bytes already covered must not shorten the segment, hence the
        // larger end; its negative gap passes the gap test below.
        const std::int64_t newEnd = std::max(end, chunk.start + chunk.length);
        // With 100-byte chunks at 0, 100 and 200 and a limit of 250, the second grows the segment
        // to 200; the third would make it 300, so it opens a new one.
        if (chunk.start - end <= gapAllowed && newEnd - segment.start <= segmentBytes) {
          segment.length = newEnd - segment.start;
          segment.chunks.push_back(std::move(chunk));
          continue;
        }
        plan.segments.push_back(std::move(segment));
        segment = ReadSegment{};
      }
      // No limit is checked for a first chunk, so one longer than segmentBytes still gets a
      // segment.
      segment.packKey = packs[p];
      segment.start = chunk.start;
      segment.length = chunk.length;
      segment.chunks.push_back(std::move(chunk));
    }
    if (!segment.chunks.empty()) plan.segments.push_back(std::move(segment));
  }
  return plan;
}

}  // namespace corvane
