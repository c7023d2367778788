#include "services/restore/restore_read_plan.h"

#include <gtest/gtest.h>

#include "services/restore/restore_test_fixture.h"

namespace corvane {
namespace {

using testing_support::patternBytes;
using testing_support::RestoreTest;
using testing_support::SourceFile;

constexpr std::int64_t kRun = 1767300000000;

// A pack of `count` plain chunks of 100 bytes each (file i is chunk i, at
// 100 * i past the pack header), plus any extra files.
class RestoreReadPlanTest : public RestoreTest {
 protected:
  void store(int count, std::vector<SourceFile> extra = {}) {
    for (int i = 0; i < count; ++i) {
      sources_.push_back({"f" + std::to_string(i), patternBytes(100, static_cast<std::uint8_t>(i))});
    }
    for (auto& f : extra) sources_.push_back(std::move(f));
    writeBackup(dest1_, kRun, sources_, false);
    resolver_ = std::make_unique<ChunkResolver>(std::make_shared<LocalBackend>(dest1_, "Local PC"), "s1", "u1");
    resolver_->loadCatalog();
  }

  std::string idOf(std::size_t source) const { return hashChunk(sources_[source].content); }

  // The plan for the given sources, as the files of a restore in that order.
  RestoreReadPlan plan(const std::vector<std::size_t>& sources, std::int64_t segmentBytes, std::int64_t gap) {
    std::vector<std::string> ids;
    for (std::size_t s : sources) ids.push_back(idOf(s));
    return planRestoreReads(*resolver_, ids, segmentBytes, gap);
  }

  // Each segment as the chunk offsets (past the header, in 100s) it reads.
  static std::vector<std::vector<std::int64_t>> shape(const RestoreReadPlan& p) {
    std::vector<std::vector<std::int64_t>> out;
    for (const auto& segment : p.segments) {
      std::vector<std::int64_t> starts;
      std::int64_t end = segment.start;
      for (const auto& chunk : segment.chunks) {
        starts.push_back((chunk.start - 16) / 100);
        end = std::max(end, chunk.start + chunk.length);
      }
      EXPECT_EQ(segment.start, segment.chunks.front().start);
      EXPECT_EQ(segment.start + segment.length, end);
      out.push_back(starts);
    }
    return out;
  }

  std::vector<SourceFile> sources_;
  std::unique_ptr<ChunkResolver> resolver_;
};

TEST_F(RestoreReadPlanTest, DensePacksAreReadInSegmentsAcrossSmallGaps) {
  store(8);
  using Shape = std::vector<std::vector<std::int64_t>>;
  // Every chunk wanted, listed out of order: segments of at most 250 bytes.
  EXPECT_EQ(shape(plan({7, 6, 5, 4, 3, 2, 1, 0}, 250, 0)), (Shape{{0, 1}, {2, 3}, {4, 5}, {6, 7}}));
  // Half the chunks (dense): gaps of one unwanted chunk are read through
  // when allowed, and split the reads when not.
  EXPECT_EQ(shape(plan({0, 2, 4, 6}, 1000, 100)), (Shape{{0, 2, 4, 6}}));
  EXPECT_EQ(shape(plan({0, 2, 4, 6}, 1000, 99)), (Shape{{0}, {2}, {4}, {6}}));
  EXPECT_EQ(shape(plan({0, 2, 4, 6}, 300, 100)), (Shape{{0, 2}, {4, 6}}));
}

TEST_F(RestoreReadPlanTest, SparsePacksReadOnlyWantedBytes) {
  store(16);
  using Shape = std::vector<std::vector<std::int64_t>>;
  // 3 of 16 chunks: neighbours share a read, nothing unwanted is read.
  EXPECT_EQ(shape(plan({6, 0, 1}, 1000, 500)), (Shape{{0, 1}, {6}}));
}

TEST_F(RestoreReadPlanTest, ChunksAreReadOnceAndUnknownOnesAreSetApart) {
  store(2, {{"big", patternBytes(600, 99)}});
  // Files 0 and 4 have one content; file 1 has no chunk id; file 3's chunk
  // is not stored.
  std::vector<std::string> ids = {idOf(0), "", idOf(1), std::string(64, 'a'), idOf(0), idOf(2)};
  RestoreReadPlan p = planRestoreReads(*resolver_, ids, 250, 0);
  EXPECT_EQ(p.notInCatalog, (std::vector<std::size_t>{3}));
  ASSERT_EQ(p.segments.size(), 2u);
  // f0 and f1 in one read; f0's chunk gives files 0 and 4.
  ASSERT_EQ(p.segments[0].chunks.size(), 2u);
  EXPECT_EQ(p.segments[0].chunks[0].files, (std::vector<std::size_t>{0, 4}));
  EXPECT_EQ(p.segments[0].chunks[0].id, idOf(0));
  EXPECT_EQ(p.segments[0].chunks[1].files, (std::vector<std::size_t>{2}));
  // A chunk longer than a segment is read alone, whole.
  ASSERT_EQ(p.segments[1].chunks.size(), 1u);
  EXPECT_EQ(p.segments[1].length, 600);
  EXPECT_EQ(p.segments[1].chunks[0].files, (std::vector<std::size_t>{5}));
}

}  // namespace
}  // namespace corvane
