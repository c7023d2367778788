/*
 * Tests the volume image through real files in a scratch host, whose drive D is imaged and read
 * back. The tests cover repeatable output, the round trip, how far a small change spreads through
 * the blocks, the share of changed regions in synthetic images, and the refusal of a damaged one.
 */
#include "volume_image.h"

#include "wsbsim_test_fixture.h"

namespace corvane::wsbsim {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::seeded;
using testing::writeFile;

class VolumeImageTest : public testing::ScratchHost {};

TEST_F(VolumeImageTest, ImagingIsDeterministicAndRoundTrips) {
  const fs::path a = root_ / "a.vhdx", b = root_ / "b.vhdx";
  // Edge cases: a file with no data blocks after its record, and a path with braces, parentheses
  // and spaces.
  writeFile(drive("D") / "empty.dat", "");
  writeFile(drive("D") / "{braces} (x)/name with spaces.txt", "hello");
  writeVolumeImage(drive("D"), "D:", a);
  writeVolumeImage(drive("D"), "D:", b);
  EXPECT_EQ(readFile(a), readFile(b));
  EXPECT_EQ(fs::file_size(a) % kImageBlock, 0u);

  extractVolumeImage(a, root_ / "out");
  EXPECT_EQ(readFile(root_ / "out/data/blob.bin"), readFile(drive("D") / "data/blob.bin"));
  EXPECT_EQ(readFile(root_ / "out/{braces} (x)/name with spaces.txt"), "hello");
  EXPECT_TRUE(fs::is_regular_file(root_ / "out/empty.dat"));
  EXPECT_EQ(fs::file_size(root_ / "out/empty.dat"), 0u);
}

TEST_F(VolumeImageTest, ASmallChangeLeavesMostBlocksEqual) {
  writeFile(drive("D") / "data/big.bin", seeded(400000, 3));
  const fs::path a = root_ / "a.vhdx", b = root_ / "b.vhdx";
  writeVolumeImage(drive("D"), "D:", a);
  std::string big = readFile(drive("D") / "data/big.bin");
  // Changes the bytes 200000 to 202999 in place. They lie in the file's blocks 48 (from 196608)
  // and 49 (from 200704), hence the limit of 2 below. The length stays the same, so no later block
  // shifts.
  for (std::size_t i = 0; i < 3000; ++i) big[200000 + i] ^= 0x5a;
  writeFile(drive("D") / "data/big.bin", big);
  writeVolumeImage(drive("D"), "D:", b);
  const std::string x = readFile(a), y = readFile(b);
  ASSERT_EQ(x.size(), y.size());
  std::size_t differing = 0, blocks = x.size() / kImageBlock;
  for (std::size_t i = 0; i < blocks; ++i) {
    if (x.compare(i * kImageBlock, kImageBlock, y, i * kImageBlock, kImageBlock) != 0) ++differing;
  }
  EXPECT_LE(differing, 2u) << "of " << blocks;
}

TEST_F(VolumeImageTest, SyntheticImagesDifferInAboutTheAskedShare) {
  const fs::path a = root_ / "a.img", b = root_ / "b.img";
  writeSyntheticImage(a, 4u << 20, 9);
  writeSyntheticImage(b, 4u << 20, 9, 77, 100);
  const std::string x = readFile(a), y = readFile(b);
  // Exactly the size asked for: 4 MiB is already a multiple of 4096, and a synthetic image carries
  // no header.
  ASSERT_EQ(x.size(), 4u << 20);
  std::size_t differing = 0;
  // 65536 is the region size of writeSyntheticImage, so each comparison covers one region.
  for (std::size_t i = 0; i < x.size(); i += 65536) differing += x.compare(i, 65536, y, i, 65536) != 0;
  EXPECT_GT(differing, 0u);
  EXPECT_LT(differing, 20u);  // 64 regions, about 10% asked
}

TEST_F(VolumeImageTest, ADamagedImageIsRefused) {
  const fs::path a = root_ / "a.vhdx";
  writeVolumeImage(drive("D"), "D:", a);
  std::string bytes = readFile(a);
  // Hits the first byte after the header block, the tag of the first record. The header stays
  // valid, so it is the record check that must raise the error.
  bytes[kImageBlock] = 'X';
  writeFile(a, bytes);
  EXPECT_THROW(extractVolumeImage(a, root_ / "out"), std::runtime_error);
}

}  // namespace
}  // namespace corvane::wsbsim
