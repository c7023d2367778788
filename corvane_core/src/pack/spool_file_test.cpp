/*
 * Runs the temporary spool against a real folder: each test writes bodies at explicit offsets,
 * keeps the expected bytes in memory and compares them with what readAt returns. The fixture gives
 * every test a fresh folder and removes it afterwards. Contents come from fixed seeds, so a
 * failure repeats with the same bytes.
 */
#include "pack/spool_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "common/errors.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class SpoolFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-spool-test-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so folder_ can be taken from tmpl only after
    // the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    folder_ = tmpl;
  }
  void TearDown() override { fs::remove_all(folder_); }

  static Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  }

  fs::path folder_;
};

// Bodies of odd sizes, some of several megabytes, read back at unaligned
// offsets and lengths.
TEST_F(SpoolFileTest, ReadsBackWhatWasWrittenAtAnyOffset) {
  auto spool = openTempSpoolFile(folder_);
  Bytes all;
  std::mt19937 rng(7);
  unsigned seed = 1;
  while (all.size() < (13u << 20) + 777) {
    // Every fifth body is 5 MiB + 3 bytes and the others stay under 70000, so the loop ends with
    // the third large one, at seed 15.
    const std::size_t n = (seed % 5 == 0) ? (5u << 20) + 3 : rng() % 70000;
    const Bytes body = randomBytes(n, seed++);
    spool->writeAt(all.size(), body);
    all.insert(all.end(), body.begin(), body.end());
  }
  for (const auto& [offset, length] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, all.size()}, {1, 4095}, {4095, 2}, {(4u << 20) - 5, 10}, {(8u << 20) + 17, (4u << 20) + 9},
           {all.size() - 1000, 1000}, {all.size() - (5u << 20), 300}, {12345, 0}}) {
    Bytes out(length);
    spool->readAt(offset, out);
    ASSERT_TRUE(std::equal(out.begin(), out.end(), all.begin() + static_cast<std::ptrdiff_t>(offset)))
        << offset << "+" << length;
  }
  // Ten bytes are asked for where five remain: a partial read has to raise, not return short.
  Bytes beyond(10);
  EXPECT_THROW(spool->readAt(all.size() - 5, beyond), FileSystemError);
}

// A body whose write failed part-way is written again at the same offset,
// shorter than before; the file then holds the new bytes.
TEST_F(SpoolFileTest, RewriteBelowWhatReachedTheDisk) {
  auto spool = openTempSpoolFile(folder_);
  const Bytes head = randomBytes(3u << 20, 1);
  spool->writeAt(0, head);
  const Bytes halfOfFailed = randomBytes(6u << 20, 2);
  spool->writeAt(head.size(), halfOfFailed);
  const Bytes replacement = randomBytes((2u << 20) + 11, 3);
  spool->writeAt(head.size(), replacement);
  // The tail starts at 5 MiB + 11, inside the older 6 MiB body, whose remains beyond it are not
  // read.
  const Bytes tail = randomBytes(5000, 4);
  spool->writeAt(head.size() + replacement.size(), tail);

  Bytes expected = head;
  expected.insert(expected.end(), replacement.begin(), replacement.end());
  expected.insert(expected.end(), tail.begin(), tail.end());
  Bytes out(expected.size());
  spool->readAt(0, out);
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace corvane
