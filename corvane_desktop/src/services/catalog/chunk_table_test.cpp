#include "services/catalog/chunk_table.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace corvane {
namespace {

Sha256Digest idWith(std::uint8_t first, std::uint8_t second, std::mt19937& random) {
  Sha256Digest id{};
  for (auto& b : id) b = static_cast<std::uint8_t>(random());
  id[0] = first;
  id[1] = second;
  return id;
}

// A large sealed table looks ids up within their two-byte prefix: every id
// must still be found with the lowest pack that holds it, and ids next to
// them (same prefix, the first and last prefixes, prefixes no id has) must
// not be; a small table and one grown again after sealing search whole.
TEST(ChunkTableTest, LookupsFindEveryIdAndNoOtherWhateverTheTableSize) {
  for (std::size_t count : {10u, 5000u, 40000u}) {
    SCOPED_TRACE(count);
    std::mt19937 random(static_cast<unsigned>(count));
    std::vector<Sha256Digest> ids;
    for (std::size_t i = 0; i < count; ++i) {
      // Crowd a few prefixes (the first and the last among them) and leave others empty.
      const std::uint8_t first = i % 5 == 0 ? 0x00 : i % 5 == 1 ? 0xff : static_cast<std::uint8_t>(random() % 16);
      const std::uint8_t second = i % 5 < 2 ? static_cast<std::uint8_t>(i % 5 == 0 ? 0x00 : 0xff)
                                            : static_cast<std::uint8_t>(random());
      ids.push_back(idWith(first, second, random));
    }
    ChunkTable table;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Every seventh id is held by a second, higher pack too.
      table.add(ids[i], 2, static_cast<std::uint32_t>(i), ChunkLocation{static_cast<std::int64_t>(i), 7});
      if (i % 7 == 0) table.add(ids[i], 5, 0, ChunkLocation{0, 1});
    }
    table.seal(6);
    ASSERT_EQ(table.size(), count);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const ChunkRecord* found = table.find(ids[i]);
      ASSERT_NE(found, nullptr) << i;
      EXPECT_EQ(found->pack, 2u);
      EXPECT_EQ(found->offset, static_cast<std::int64_t>(i));
      Sha256Digest near = ids[i];
      near[31] ^= 1;
      EXPECT_EQ(table.find(near), nullptr) << i;
    }
    EXPECT_EQ(table.find(idWith(0x80, 0x81, random)), nullptr);
    EXPECT_EQ(table.find(Sha256Digest{}), nullptr);
    Sha256Digest last{};
    last.fill(0xff);
    EXPECT_EQ(table.find(last), nullptr);
  }
}

}  // namespace
}  // namespace corvane
