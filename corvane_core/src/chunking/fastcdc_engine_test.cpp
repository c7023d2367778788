/*
 * Pins the chunker's cut points to fixed lengths and checks that the streamed chunks match the
 * ones cut in memory. The input is pseudo-random bytes from fixed seeds, so a failure repeats
 * exactly. A fake source over such a buffer counts its reads, can keep them short and can fail
 * part-way, which lets the stream tests drive the reading side without files. Streams hold
 * references to their engine and source, so each test keeps both alive until the stream is done.
 */
#include "chunking/fastcdc_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/errors.h"
#include "hashing/content_hasher.h"

namespace corvane {
namespace {

// A deterministic xorshift32 byte stream, shared with the reference lengths
// below (worked out by hand-coding the cut-point rules independently).
Bytes xorshiftBytes(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  // The seed must not be zero: these shifts and xors map zero to zero, and the whole buffer would
  // be zero bytes.
  std::uint32_t s = seed;
  for (auto& b : out) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    b = static_cast<std::uint8_t>(s >> 8);
  }
  return out;
}

std::vector<std::int64_t> lengths(const std::vector<Chunk>& chunks) {
  std::vector<std::int64_t> out;
  for (const auto& c : chunks) out.push_back(c.length);
  return out;
}

// Serves a buffer through ChunkSource, optionally in short reads, and fails
// after `failAfter` bytes when asked to.
class MemorySource : public ChunkSource {
 public:
  // Only a reference to `data` is kept, so the buffer must outlive the source; a temporary must
  // not be passed.
  MemorySource(const Bytes& data, std::size_t maxRead = SIZE_MAX, std::size_t failAfter = SIZE_MAX)
      : data_(data), maxRead_(maxRead), failAfter_(failAfter) {}
  std::size_t read(std::uint8_t* out, std::size_t capacity) override {
    ++reads;
    // Tested only on entry, so a read that starts below the limit is served whole even if it runs
    // past it. With a limit of 5 MiB, a 4 MiB read starting at 4 MiB succeeds and the call after
    // it throws.
    if (pos_ >= failAfter_) throw FileSystemError("read failed", "/fake", EIO);
    // `pos_` never passes the buffer's size, so the subtraction cannot wrap; at the end it gives
    // 0, which is how a source reports end of file.
    std::size_t n = std::min({capacity, maxRead_, data_.size() - pos_});
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int reads = 0;

 private:
  const Bytes& data_;
  std::size_t maxRead_;
  std::size_t failAfter_;
  std::size_t pos_ = 0;
};

// Each chunk kept here shares ownership of its read buffer, so after draining, all the blocks that
// gave chunks are still in memory.
std::vector<Chunk> drain(ChunkStream s) {
  std::vector<Chunk> out;
  while (auto c = s.next()) out.push_back(*c);
  return out;
}

TEST(FastCDCEngine, GearTableIsTheLcgStatesAfterTheSeed) {
  auto t = FastCDCEngine::defaultGearTable();
  EXPECT_EQ(t[0], 0xb586bb9cfa7e0921ULL);
  EXPECT_EQ(t[1], 0x04ce9b39a24b7b1cULL);
  EXPECT_EQ(t[255], 0x6e12c1365278875aULL);
  std::uint64_t x = 0x5A5A5A5A;
  for (int i = 0; i < 256; ++i) {
    // The state is stepped before it is compared, so the seed itself is not in the table and t[0]
    // is one step on. The product wraps modulo 2^64, as unsigned arithmetic defines.
    x = x * 0x5851F42D4C957F2DULL + 0x14057B7EF767814FULL;
    ASSERT_EQ(t[static_cast<std::size_t>(i)], x) << i;
  }
}

TEST(FastCDCEngine, MaskWidthsForBothParameterSets) {
  FastCDCEngine def;
  // The average of 8192 is 2^13, and the masks have one bit less and one bit more: 12 and 14. For
  // large files 65536 is 2^16, which gives 15 and 17 bits.
  EXPECT_EQ(def.maskSmall(), 0xFFFu);
  EXPECT_EQ(def.maskLarge(), 0x3FFFu);
  FastCDCEngine large(FastCDCConfig::largeFiles());
  EXPECT_EQ(large.maskSmall(), 0x7FFFu);
  EXPECT_EQ(large.maskLarge(), 0x1FFFFu);
  // Widths of 64 and more must give a full mask; a plain 64-bit shift by that many places would be
  // undefined.
  EXPECT_EQ(FastCDCEngine::mask(64), ~0ULL);
  EXPECT_EQ(FastCDCEngine::mask(70), ~0ULL);
}

TEST(FastCDCEngine, FixedInputGivesReferenceLengths) {
  auto data = xorshiftBytes(200000, 12345);
  FastCDCEngine def;
  // These lengths add up to 200000 and fall on both sides of the 8192 average (7367 and 9299, for
  // example), so cuts under both masks are covered. A mismatch means that boundaries have moved;
  // do not refresh the numbers to suit new code, since existing stores depend on them.
  std::vector<std::int64_t> expected{7367, 52626, 3835, 7242, 4375, 3704, 4760, 2183, 4445, 5418, 23309,
                                     2909, 5858, 9299, 4323, 4876, 12406, 3734, 2143, 6402, 8186, 20600};
  EXPECT_EQ(lengths(def.chunk(data)), expected);

  auto big = xorshiftBytes(1500000, 777);
  FastCDCEngine large(FastCDCConfig::largeFiles());
  std::vector<std::int64_t> expectedLarge{
      59440, 29420, 13841, 23032, 29615, 40012, 17089, 28161, 38410, 62977, 36406, 13797, 162367, 17817, 22627,
      8546,  24839, 13930, 23680, 25022, 64388, 8781,  50162, 23842, 26870, 21137, 46012, 44375, 48135, 44658,
      16546, 16303, 22617, 12947, 10270, 13531, 14020, 14007, 31312, 59513, 24286, 19130, 79138, 96992};
  EXPECT_EQ(lengths(large.chunk(big)), expectedLarge);
}

TEST(FastCDCEngine, ChunksAreAdjacentAndCoverTheInput) {
  auto data = xorshiftBytes(300000, 99);
  FastCDCEngine def;
  auto chunks = def.chunk(data);
  const std::uint8_t* expect = data.data();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Comparing addresses rather than bytes shows both that no gap or overlap exists and that the
    // chunks point into the caller's buffer instead of a copy.
    ASSERT_EQ(chunks[i].data.data(), expect);
    ASSERT_EQ(static_cast<std::int64_t>(chunks[i].data.size()), chunks[i].length);
    // The last chunk is whatever the input leaves and may be shorter than the minimum. For the
    // others the lower bound is strict: a cut chunk has at least 2049 bytes.
    if (i + 1 < chunks.size()) {
      EXPECT_GT(chunks[i].length, 2048);
      EXPECT_LE(chunks[i].length, 65536);
    }
    expect += chunks[i].length;
  }
  EXPECT_EQ(expect, data.data() + data.size());
}

TEST(FastCDCEngine, SmallAndDegenerateInputs) {
  FastCDCEngine def;
  EXPECT_TRUE(def.chunk({}).empty());
  for (std::size_t n : {1u, 100u, 2048u, 2049u}) {
    Bytes d = xorshiftBytes(n, 5);
    auto chunks = def.chunk(d);
    ASSERT_EQ(chunks.size(), 1u) << n;
    EXPECT_EQ(chunks[0].length, static_cast<std::int64_t>(n));
  }
  // All zeros: the fingerprint of a run of zero bytes never clears the large
  // mask? It does whenever gear[0]'s shifted sum does; whatever happens, every
  // chunk but the last must respect the bounds and the input must be covered.
  Bytes zeros(200000, 0);
  auto zc = def.chunk(zeros);
  std::int64_t total = 0;
  for (auto& c : zc) total += c.length;
  EXPECT_EQ(total, 200000);
}

TEST(FastCDCEngine, NoCutPointGivesMaxSizedChunks) {
  // With an average above the maximum the masks are never tested past the
  // maximum, and masks of 39 and 41 bits are all but never cleared in 100 bytes,
  // so every chunk runs to the limit.
  FastCDCEngine eng(FastCDCConfig{16, 1LL << 40, 100});
  Bytes d = xorshiftBytes(1050, 3);
  auto l = lengths(eng.chunk(d));
  // 1050 bytes at 100 a chunk make ten full chunks and a last one of 50.
  std::vector<std::int64_t> expected(10, 100);
  expected.push_back(50);
  EXPECT_EQ(l, expected);
}

class ChunkStreamSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChunkStreamSizes, StreamEqualsInMemory) {
  const std::size_t n = GetParam();
  auto data = xorshiftBytes(n, static_cast<std::uint32_t>(n + 1));
  for (auto cfg : {FastCDCConfig::defaults(), FastCDCConfig::largeFiles()}) {
    FastCDCEngine eng(cfg);
    auto mem = eng.chunk(data);
    MemorySource src(data);
    auto streamed = drain(eng.chunkStream(src));
    ASSERT_EQ(lengths(streamed), lengths(mem)) << n;
    for (std::size_t i = 0; i < mem.size(); ++i) {
      // The streamed bytes live in the stream's own buffers, so content is compared by hash, not
      // by address.
      ASSERT_EQ(hashChunk(streamed[i].data), hashChunk(mem[i].data));
    }
  }
}

constexpr std::size_t kMiB = 1024 * 1024;
// The sizes sit around the edges that matter: below the default minimum, one past the large
// maximum of 524288, and one byte either side of the 4 MiB read block. At exactly 4 or 8 MiB the
// last block is full, so the end shows only when a further read returns 0.
INSTANTIATE_TEST_SUITE_P(Sizes, ChunkStreamSizes,
                         ::testing::Values(0, 1, 2047, 8192, 524289, 4 * kMiB - 1, 4 * kMiB, 4 * kMiB + 1,
                                           8 * kMiB, 9 * kMiB + 12345));

TEST(ChunkStream, ShortReadsAreNotEndOfFile) {
  auto data = xorshiftBytes(6 * kMiB + 77, 42);
  FastCDCEngine eng(FastCDCConfig::largeFiles());
  // At 100000 bytes a read, one 4 MiB block takes 42 reads to fill.
  MemorySource trickle(data, 100000);
  EXPECT_EQ(lengths(drain(eng.chunkStream(trickle))), lengths(eng.chunk(data)));
}

TEST(ChunkStream, ChunksOutliveLaterReads) {
  auto data = xorshiftBytes(9 * kMiB, 8);
  FastCDCEngine eng;
  MemorySource src(data);
  auto chunks = drain(eng.chunkStream(src));
  std::int64_t off = 0;
  // The input spans three read blocks and the drained stream is already gone, so this fails if a
  // chunk's bytes depended on the stream or if a later read reused an earlier buffer.
  for (auto& c : chunks) {
    ASSERT_EQ(0, std::memcmp(c.data.data(), data.data() + off, static_cast<std::size_t>(c.length)));
    off += c.length;
  }
  EXPECT_EQ(off, static_cast<std::int64_t>(data.size()));
}

TEST(ChunkStream, ReadsLazilyAndReportsReadErrors) {
  auto data = xorshiftBytes(10 * kMiB, 1);
  FastCDCEngine eng;
  // The first block starts below the 5 MiB limit and succeeds, so chunks come out before the error
  // does.
  MemorySource src(data, SIZE_MAX, 5 * kMiB);
  ChunkStream s = eng.chunkStream(src);
  auto first = s.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(src.reads, 1);  // one block read, nothing more until its chunks are taken
  // Copied before the failure, so that the final comparison can tell whether the failed read
  // disturbed a chunk already handed out.
  Bytes firstCopy(first->data.begin(), first->data.end());
  try {
    while (s.next()) {
    }
    FAIL() << "expected a read error";
  } catch (const FileSystemError& e) {
    EXPECT_NE(std::string(e.what()).find("/fake"), std::string::npos);
  }
  EXPECT_TRUE(std::equal(firstCopy.begin(), firstCopy.end(), first->data.begin()));
}

TEST(ChunkStream, EmptyFileEndsAtOnce) {
  Bytes empty;
  MemorySource src(empty);
  FastCDCEngine eng;
  ChunkStream s = eng.chunkStream(src);
  EXPECT_FALSE(s.next().has_value());
  // Asking again after the end must give nothing again, not read or fail.
  EXPECT_FALSE(s.next().has_value());
}

}  // namespace
}  // namespace corvane
