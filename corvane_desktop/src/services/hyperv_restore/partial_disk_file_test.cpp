// The zero runs a chunk's opener finds, and the partial disk file that skips
// the whole blocks inside them: every run found exactly (checked against a
// byte-by-byte scan), and a file appended chunk by chunk, whatever the cut
// points, equal to its content with its zero blocks left as holes.
#include "services/hyperv_restore/partial_disk_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "common/errors.h"
#include "winhost/host_test_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The runs by looking at every byte.
std::vector<ZeroRun> zeroRunsByBytes(ByteSpan b, std::size_t minLength) {
  std::vector<ZeroRun> runs;
  for (std::size_t i = 0; i < b.size();) {
    if (b[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < b.size() && b[j] == 0) ++j;
    if (j - i >= minLength) runs.push_back({i, j});
    i = j;
  }
  return runs;
}

// Data with zero runs of drawn lengths and places (some just under, at and
// over a block, some reaching either end).
Bytes sparseContent(std::mt19937& random, std::size_t size) {
  Bytes b(size);
  for (std::uint8_t& x : b) x = static_cast<std::uint8_t>(random() % 255 + 1);
  const int runs = static_cast<int>(random() % 12);
  for (int r = 0; r < runs; ++r) {
    const std::size_t lengths[] = {4095, 4096, 4097, 8191, 12288, 20000 + random() % 40000};
    const std::size_t length = std::min(size, lengths[random() % 6]);
    const std::size_t at = random() % 4 == 0 ? (random() % 2 ? 0 : size - length) : random() % (size - length + 1);
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + length), 0);
  }
  return b;
}

TEST(FindZeroRuns, FindsEveryRunOfAtLeastTheLengthExactly) {
  struct Case {
    const char* what;
    std::size_t size;
    std::vector<ZeroRun> zeros;  // set to zero in data that is otherwise not
    std::vector<ZeroRun> expected;
  };
  const Case cases[] = {
      {"no zeros", 20000, {}, {}},
      {"one short of the length", 20000, {{100, 4195}}, {}},
      {"exactly the length, unaligned", 20000, {{101, 4197}}, {{101, 4197}}},
      {"at the start and at the end", 20001, {{0, 5000}, {15001, 20001}}, {{0, 5000}, {15001, 20001}}},
      {"two runs one byte apart", 20000, {{1000, 6000}, {6001, 11000}}, {{1000, 6000}, {6001, 11000}}},
      {"all zeros", 9999, {{0, 9999}}, {{0, 9999}}},
      {"shorter than a word", 5, {{0, 5}}, {}},
      {"empty", 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b(c.size, 0x5a);
    for (const ZeroRun& z : c.zeros) std::fill(b.begin() + z.begin, b.begin() + z.end, 0);
    std::vector<ZeroRun> runs = {{1, 2}};  // replaced, not appended to
    findZeroRuns(b, 4096, runs);
    EXPECT_EQ(runs, c.expected);
  }
  std::mt19937 random(5);
  for (int draw = 0; draw < 200; ++draw) {
    SCOPED_TRACE(draw);
    const Bytes b = sparseContent(random, 1 + random() % 200000);
    std::vector<ZeroRun> runs;
    findZeroRuns(b, 4096, runs);
    ASSERT_EQ(runs, zeroRunsByBytes(b, 4096));
  }
}

class PartialDiskFileTest : public ::testing::Test {
 protected:
  host_test::ScratchDir scratch_;
  fs::path path(const std::string& name) const { return scratch_.path() / name; }

  static Bytes read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
};

// Whatever the chunk cut points (so whatever the runs' places against the
// file's block grid), the file is the content byte for byte, and takes no
// more room than the blocks that are not whole zero blocks of one chunk.
TEST_F(PartialDiskFileTest, ChunksAppendToTheirContentWithZeroBlocksLeftAsHoles) {
  std::mt19937 random(11);
  for (int draw = 0; draw < 30; ++draw) {
    SCOPED_TRACE(draw);
    const Bytes content = sparseContent(random, 100000 + random() % 400000);
    const fs::path p = path("d" + std::to_string(draw) + ".partial");
    PartialDiskFile file(p);
    std::size_t writtenBlocks = 0;  // blocks the file must hold at most
    std::vector<bool> holds((content.size() + PartialDiskFile::kBlock - 1) / PartialDiskFile::kBlock, false);
    for (std::size_t at = 0; at < content.size();) {
      const std::size_t length = std::min(content.size() - at, 1 + random() % 70000);
      const ByteSpan chunk = ByteSpan(content).subspan(at, length);
      std::vector<ZeroRun> runs;
      findZeroRuns(chunk, PartialDiskFile::kBlock, runs);
      file.append(chunk, runs);
      // A block is skipped only when it lies whole inside one chunk and is all zero.
      for (std::size_t b = at / PartialDiskFile::kBlock; b * PartialDiskFile::kBlock < at + length; ++b) {
        const std::size_t from = b * PartialDiskFile::kBlock, to = from + PartialDiskFile::kBlock;
        const bool whole = from >= at && to <= at + length;
        const bool zero = whole && std::all_of(content.begin() + from, content.begin() + to, [](auto x) { return x == 0; });
        if (!zero) holds[b] = true;
      }
      at += length;
    }
    for (bool h : holds) writtenBlocks += h ? 1 : 0;
    EXPECT_EQ(file.size(), static_cast<std::int64_t>(content.size()));
    file.syncAndClose();
    ASSERT_EQ(read(p), content);
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // (A file with many holes may also hold a block or two of the file
    // system's own extent records.)
    EXPECT_LE(static_cast<std::size_t>(st.st_blocks) * 512, (writtenBlocks + 2) * PartialDiskFile::kBlock);
    file.publish(path("d" + std::to_string(draw)), false);
  }
}

TEST_F(PartialDiskFileTest, UnpublishedFileIsRemovedAndAnExistingNameIsKeptUnlessReplacing) {
  const Bytes data(10000, 7);
  {
    PartialDiskFile file(path("gone.partial"));
    file.append(data, {});
  }
  EXPECT_FALSE(fs::exists(path("gone.partial")));

  std::ofstream(path("disk.vhdx")) << "older";
  {
    PartialDiskFile file(path("disk.vhdx.partial"));
    file.append(data, {});
    file.syncAndClose();
    EXPECT_THROW(file.publish(path("disk.vhdx"), false), StateError);
  }
  EXPECT_EQ(read(path("disk.vhdx")), toBytes("older"));
  EXPECT_FALSE(fs::exists(path("disk.vhdx.partial")));
  PartialDiskFile file(path("disk.vhdx.partial"));
  file.append(data, {});
  file.syncAndClose();
  file.publish(path("disk.vhdx"), true);
  EXPECT_EQ(read(path("disk.vhdx")), data);
  EXPECT_FALSE(fs::exists(path("disk.vhdx.partial")));
}

}  // namespace
}  // namespace corvane
