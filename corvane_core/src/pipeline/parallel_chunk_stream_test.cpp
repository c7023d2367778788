#include "pipeline/parallel_chunk_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>

#include "common/errors.h"
#include "hashing/content_hasher.h"
#include "pipeline/pipeline_test_util.h"

namespace corvane {
namespace {

using testing::MemorySource;
using testing::randomBytes;

// A small chunker, so that kilobytes of data cross many segment joins.
constexpr FastCDCConfig kSmall{64, 256, 1024};

struct Cut {
  std::int64_t length;
  std::string id;
  bool operator==(const Cut&) const = default;
};

std::vector<Cut> serialCuts(const FastCDCEngine& engine, const Bytes& data) {
  std::vector<Cut> out;
  for (const Chunk& c : engine.chunk(data)) out.push_back({c.length, hashChunk(c.data)});
  return out;
}

// Serves a buffer at offsets, as a file does (at most `maxRead` bytes a
// read), and fails every read at or past `failAt`.
class OffsetSource : public ChunkSource {
 public:
  explicit OffsetSource(const Bytes& data, std::size_t maxRead = SIZE_MAX, std::size_t failAt = SIZE_MAX)
      : data_(data), maxRead_(maxRead), failAt_(failAt) {}
  std::size_t read(std::uint8_t*, std::size_t) override {
    ADD_FAILURE() << "read() called on a source read at offsets";
    return 0;
  }
  bool canReadAt() const override { return true; }
  std::size_t readAt(std::int64_t offset, std::uint8_t* out, std::size_t capacity) override {
    const auto at = static_cast<std::size_t>(offset);
    if (at >= failAt_) throw FileSystemError("read failed", "/fake", EIO);
    if (at >= data_.size()) return 0;
    const std::size_t n = std::min({capacity, maxRead_, data_.size() - at, failAt_ - at});
    std::memcpy(out, data_.data() + at, n);
    return n;
  }

 private:
  const Bytes& data_;
  std::size_t maxRead_;
  std::size_t failAt_;
};

// Takes chunks one at a time, or (`batches`) alternately one chunk and the
// rest of what is ready, which must continue exactly where next() left off.
std::vector<Cut> drain(ParallelChunkStream& stream, bool batches = false) {
  std::vector<Cut> out;
  auto take = [&](const HashedChunk& c) {
    EXPECT_EQ(static_cast<std::int64_t>(c.chunk.data.size()), c.chunk.length);
    out.push_back({c.chunk.length, c.id});
  };
  for (;;) {
    if (std::optional<HashedChunk> c = stream.next()) {
      take(*c);
    } else {
      break;
    }
    if (!batches) continue;
    const std::vector<HashedChunk> batch = stream.nextBatch();
    if (batch.empty()) break;
    for (const HashedChunk& c : batch) take(c);
  }
  EXPECT_FALSE(stream.next().has_value());  // stays at its end
  EXPECT_TRUE(stream.nextBatch().empty());
  return out;
}

// The cuts of a stream over `data`, read in order or (as a file) at offsets.
std::vector<Cut> parallelCuts(const FastCDCEngine& engine, const Bytes& data, ParallelChunkOptions options,
                              bool atOffsets, std::size_t maxRead = std::size_t{1} << 20, bool batches = false) {
  MemorySource inOrder(data, maxRead);
  OffsetSource offsets(data, maxRead);
  ParallelChunkStream stream(engine, atOffsets ? static_cast<ChunkSource&>(offsets) : inOrder, options);
  return drain(stream, batches);
}

// Runs of zeros (no cut point: maximum-size chunks), of one byte whose gear
// entry passes the small mask at once (minimum-size chunks), of text and of
// random bytes, in random order and lengths.
Bytes mixture(std::size_t n, std::uint32_t seed, std::uint8_t earlyCut) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(n);
  const Bytes noise = randomBytes(n, seed + 1);
  while (out.size() < n) {
    const std::size_t run = std::min<std::size_t>(n - out.size(), 1 + rng() % 5000);
    switch (rng() % 4) {
      case 0: out.insert(out.end(), run, 0); break;
      case 1: out.insert(out.end(), run, earlyCut); break;
      case 2:
        for (std::size_t i = 0; i < run; ++i) out.push_back(static_cast<std::uint8_t>("HKEY_LOCAL_MACHINE\r\n"[i % 20]));
        break;
      default: out.insert(out.end(), noise.begin() + out.size(), noise.begin() + out.size() + run);
    }
  }
  return out;
}

// A byte value whose gear entry passes the small mask by itself: a run of it
// cuts right after the minimum size.
std::uint8_t earlyCutByte(const FastCDCEngine& engine) {
  for (int b = 0; b < 256; ++b) {
    if ((engine.gearTable()[b] & engine.maskSmall()) == 0) return static_cast<std::uint8_t>(b);
  }
  return 0;
}

TEST(ParallelChunkStreamTest, CutsExactlyWhereTheSerialChunkerCuts) {
  const FastCDCEngine small(kSmall);
  const std::uint8_t early = earlyCutByte(small);
  ASSERT_EQ(small.gearTable()[early] & small.maskSmall(), 0u) << "no byte cuts at the minimum size";
  {
    // The fixtures do show what they are meant to: minimum and maximum sizes.
    const auto runs = serialCuts(small, Bytes(5000, early));
    EXPECT_EQ(runs.front().length, kSmall.chunkerMinSize + 1);
    EXPECT_EQ(serialCuts(small, Bytes(5000, 0)).front().length, kSmall.chunkerMaxSize);
  }
  struct Case {
    const char* name;
    Bytes data;
  };
  std::vector<Case> cases = {
      {"random", randomBytes(100000, 1)},
      {"zeros: every chunk of the maximum size", Bytes(50000, 0)},
      {"one byte cutting at the minimum size", Bytes(50000, early)},
      {"mixture", mixture(150000, 2, early)},
      {"another mixture", mixture(150000, 3, early)},
  };
  // Segments smaller than the fingerprint's memory, around it, smaller and
  // larger than the chunk sizes, and unrelated to them.
  const std::vector<std::size_t> segmentSizes = {1, 7, 63, 64, 65, 100, 255, 1023, 1024, 1025, 4096, 65536, 1 << 20};
  for (const auto& c : cases) {
    const std::vector<Cut> expected = serialCuts(small, c.data);
    // Segments of a few bytes cost a task each: they cover a shorter prefix.
    const Bytes prefix(c.data.begin(), c.data.begin() + 10000);
    const std::vector<Cut> expectedPrefix = serialCuts(small, prefix);
    for (std::size_t segment : segmentSizes) {
      for (unsigned threads : {1u, 4u}) {
        const bool atOffsets = threads == 4;
        SCOPED_TRACE(std::string(c.name) + ", segment " + std::to_string(segment) + ", threads " +
                     std::to_string(threads) + (atOffsets ? ", read at offsets" : ", read in order"));
        EXPECT_EQ(parallelCuts(small, segment < 100 ? prefix : c.data, {threads, segment, 0}, atOffsets),
                  segment < 100 ? expectedPrefix : expected);
      }
    }
  }
}

TEST(ParallelChunkStreamTest, RandomStreamsSegmentsAndChunkers) {
  // Drawn cases: stream length, content, segment size (from a byte to far
  // past the maximum chunk), threads, reads in order or at offsets, and a
  // chunker of the large-file shape at a random scale; every other round
  // takes the chunks a batch at a time.
  std::mt19937 rng(2024);
  for (int round = 0; round < 40; ++round) {
    const std::int64_t avg = std::int64_t{64} << (rng() % 6);
    const FastCDCEngine engine(FastCDCConfig{avg / 8, avg, avg * 8});
    const std::size_t segment = std::size_t{1} << (rng() % 16);
    const std::size_t size = rng() % (segment < 64 ? 4000 : 120000);
    const Bytes data = mixture(size, rng(), earlyCutByte(engine));
    const unsigned threads = 1 + rng() % 4;
    const bool atOffsets = rng() % 2 == 0;
    SCOPED_TRACE("round " + std::to_string(round) + ": avg " + std::to_string(avg) + ", segment " +
                 std::to_string(segment) + ", size " + std::to_string(size));
    EXPECT_EQ(parallelCuts(engine, data, {threads, segment, 1 + rng() % 4, 1 + rng() % 3}, atOffsets,
                           1 + rng() % 100000, round % 2 == 1),
              serialCuts(engine, data));
  }
}

TEST(ParallelChunkStreamTest, CutPointsOnSegmentJoinsAndReadsOfAnyLength) {
  const FastCDCEngine small(kSmall);
  const Bytes data = mixture(60000, 4, earlyCutByte(small));
  const std::vector<Cut> expected = serialCuts(small, data);
  ASSERT_GT(expected.size(), 20u);
  // Segments whose joins fall exactly on cut points (the first segment ends
  // where a chunk ends), one byte before and one after them.
  std::int64_t at = 0;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 20; ++i) {
    at += expected[i].length;
    for (std::int64_t d : {-1, 0, 1}) sizes.push_back(static_cast<std::size_t>(at + d));
  }
  for (std::size_t segment : sizes) {
    for (std::size_t maxRead : {std::size_t{3}, std::size_t{1} << 20}) {
      for (bool atOffsets : {false, true}) {
        SCOPED_TRACE("segment " + std::to_string(segment) + ", reads of at most " + std::to_string(maxRead) +
                     (atOffsets ? " at offsets" : " in order"));
        EXPECT_EQ(parallelCuts(small, data, {3, segment, 2, 1}, atOffsets, maxRead), expected);
      }
    }
  }
}

// Serves a buffer at offsets, holding back the reads of the first segment
// until `others` reads elsewhere have been served (or a deadline passes),
// so that the segments after it are scanned before it is: they are not yet
// their turn in the walk, and their chunks are cut from guessed starts.
class FirstSegmentLast : public ChunkSource {
 public:
  FirstSegmentLast(const Bytes& data, std::size_t segment, int others)
      : data_(data), segment_(segment), others_(others) {}
  std::size_t read(std::uint8_t*, std::size_t) override { return 0; }
  bool canReadAt() const override { return true; }
  std::size_t readAt(std::int64_t offset, std::uint8_t* out, std::size_t capacity) override {
    const auto at = static_cast<std::size_t>(offset);
    if (at < segment_) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return served_ >= others_; });
    } else {
      std::lock_guard lock(mu_);
      ++served_;
      cv_.notify_all();
    }
    if (at >= data_.size()) return 0;
    const std::size_t n = std::min(capacity, data_.size() - at);
    std::memcpy(out, data_.data() + at, n);
    return n;
  }

 private:
  const Bytes& data_;
  const std::size_t segment_;
  const int others_;
  std::mutex mu_;
  std::condition_variable cv_;
  int served_ = 0;
};

TEST(ParallelChunkStreamTest, SegmentsScannedAheadOfTheirTurnGiveTheSameChunksAndIds) {
  const FastCDCEngine small(kSmall);
  const FastCDCEngine large(FastCDCConfig::largeFiles());
  struct Case {
    const char* name;
    const FastCDCEngine& engine;
    Bytes data;
    std::size_t segment;
  };
  const Case cases[] = {
      {"random, small chunker", small, randomBytes(60000, 8), 4096},
      {"mixture, small chunker", small, mixture(60000, 9, earlyCutByte(small)), 4096},
      {"mixture, segments shorter than the largest chunk", small, mixture(60000, 10, earlyCutByte(small)), 700},
      {"mixture, large-file chunker", large, mixture(5 * 1024 * 1024, 11, earlyCutByte(large)), 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirstSegmentLast source(c.data, c.segment, 3);
    ParallelChunkStream stream(c.engine, source, {4, c.segment, 4, 2});
    EXPECT_EQ(drain(stream), serialCuts(c.engine, c.data));
  }
}

TEST(ParallelChunkStreamTest, TinyStreamsAndTheLargeFileChunker) {
  const FastCDCEngine small(kSmall);
  for (std::size_t n : {0, 1, 63, 64, 65, 127, 128, 129, 255, 256, 257, 1023, 1024, 1025, 1088, 1089, 2049}) {
    for (std::size_t segment : {std::size_t{1}, std::size_t{64}, n == 0 ? std::size_t{1} : n, std::size_t{4096}}) {
      SCOPED_TRACE("size " + std::to_string(n) + ", segment " + std::to_string(segment));
      const Bytes data = randomBytes(n, static_cast<std::uint32_t>(n));
      const std::vector<Cut> expected = serialCuts(small, data);
      EXPECT_EQ(parallelCuts(small, data, {2, segment, 0}, false), expected);
      EXPECT_EQ(parallelCuts(small, data, {2, segment, 0}, true), expected);
    }
  }
  // The chunker the streaming pipeline uses, over segment sizes below, near
  // and above its 512 KiB maximum.
  const FastCDCEngine large(FastCDCConfig::largeFiles());
  const Bytes data = mixture(3 * 1024 * 1024 + 17, 5, earlyCutByte(large));
  const std::vector<Cut> expected = serialCuts(large, data);
  for (std::size_t segment : {std::size_t{100000}, std::size_t{524288}, std::size_t{524289}, std::size_t{1} << 20}) {
    SCOPED_TRACE("large files, segment " + std::to_string(segment));
    EXPECT_EQ(parallelCuts(large, data, {4, segment, 0}, false), expected);
    EXPECT_EQ(parallelCuts(large, data, {4, segment, 0}, true), expected);
  }
}

// Fails every read once `failAt` bytes have been served.
class FailingSource : public ChunkSource {
 public:
  FailingSource(const Bytes& data, std::size_t failAt) : data_(data), failAt_(failAt) {}
  std::size_t read(std::uint8_t* out, std::size_t capacity) override {
    if (pos_ >= failAt_) throw FileSystemError("read failed", "/fake", EIO);
    const std::size_t n = std::min({capacity, data_.size() - pos_, failAt_ - pos_});
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const Bytes& data_;
  std::size_t failAt_;
  std::size_t pos_ = 0;
};

TEST(ParallelChunkStreamTest, AReadErrorFollowsTheChunksTheSerialStreamGivesBeforeIt) {
  const FastCDCEngine small(kSmall);
  const Bytes data = randomBytes(50000, 6);
  for (std::size_t failAt : {0, 100, 4096, 10000, 30001}) {
    SCOPED_TRACE("fails at " + std::to_string(failAt));
    std::vector<Cut> serial;
    {
      FailingSource source(data, failAt);
      ChunkStream stream(small, source, 4096);
      EXPECT_THROW(
          while (auto c = stream.next()) serial.push_back({c->length, hashChunk(c->data)}), FileSystemError);
    }
    FailingSource inOrder(data, failAt);
    OffsetSource atOffsets(data, SIZE_MAX, failAt);
    for (ChunkSource* source : {static_cast<ChunkSource*>(&inOrder), static_cast<ChunkSource*>(&atOffsets)}) {
      ParallelChunkStream stream(small, *source, {4, 4096, 0});
      std::vector<Cut> parallel;
      EXPECT_THROW(
          while (auto c = stream.next()) parallel.push_back({c->chunk.length, c->id}), FileSystemError);
      EXPECT_EQ(parallel, serial);
    }
    // Taken a batch at a time, the failure comes after the same chunks.
    FailingSource again(data, failAt);
    {
      ParallelChunkStream stream(small, again, {4, 4096, 0});
      std::vector<Cut> parallel;
      EXPECT_THROW(
          for (auto batch = stream.nextBatch(); !batch.empty(); batch = stream.nextBatch()) {
            for (const HashedChunk& c : batch) parallel.push_back({c.chunk.length, c.id});
          },
          FileSystemError);
      EXPECT_EQ(parallel, serial);
    }
  }
}

TEST(ParallelChunkStreamTest, ChunksOutliveTheStreamAndAnAbandonedStreamStops) {
  const FastCDCEngine large(FastCDCConfig::largeFiles());
  const Bytes data = randomBytes(6 * 1024 * 1024, 7);
  MemorySource source(data);
  std::vector<HashedChunk> taken;
  {
    ParallelChunkStream stream(large, source, {4, 256 * 1024, 2, 2});
    for (int i = 0; i < 3; ++i) taken.push_back(*stream.next());
  }  // destroyed with most of the source unread or uncut
  std::int64_t at = 0;
  for (const auto& c : taken) {
    EXPECT_EQ(c.id, hashChunk(ByteSpan(data).subspan(static_cast<std::size_t>(at), c.chunk.data.size())));
    at += c.chunk.length;
  }
  // Read-ahead is bounded: the driver stopped long before the end.
  EXPECT_LT(source.pos, data.size());
}

}  // namespace
}  // namespace corvane
