// ZipReader over archives built here: stored and deflated entries read back
// byte for byte, and damage that must never pass as a release file.
#include "services/update/zip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/errors.h"

namespace corvane {
namespace {

// A stored archive of one entry, rewritten to hold `body` deflated instead.
std::string deflatedZip(const std::string& name, const std::string& body) {
  std::string packed(compressBound(static_cast<uLong>(body.size())) + 64, '\0');
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  // Build the stored archive around the packed bytes, then mark the method
  // and the sizes (local header and central record).
  std::string zip = buildStoredZip({{name, packed}});
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  zip[8] = 8;
  put32(14, crc);
  put32(22, static_cast<std::uint32_t>(body.size()));
  const std::size_t central = zip.find("PK\x01\x02");
  zip[central + 10] = 8;
  put32(central + 16, crc);
  put32(central + 24, static_cast<std::uint32_t>(body.size()));
  return zip;
}

TEST(ZipReaderTest, ReadsStoredAndDeflatedEntriesInOrder) {
  const std::string zip = buildStoredZip({{"a/", ""}, {"a/b.txt", "bee"}, {"c.bin", std::string(5000, '\x01')}});
  ZipReader reader(zip);
  ASSERT_EQ(reader.entries().size(), 3u);
  EXPECT_TRUE(reader.entries()[0].isFolder());
  EXPECT_EQ(reader.read(reader.entries()[1]), "bee");
  EXPECT_EQ(reader.read(reader.entries()[2]), std::string(5000, '\x01'));

  const std::string body(20000, 'q');
  const std::string deflated = deflatedZip("big.txt", body);
  ZipReader d(deflated);
  EXPECT_LT(deflated.size(), body.size());
  EXPECT_EQ(d.read(d.entries().at(0)), body);
}

TEST(ZipReaderTest, DamageIsAFormatError) {
  std::string zip = buildStoredZip({{"x.exe", "original bytes"}});
  zip[zip.find("original")] = 'O';  // the checksum no longer matches
  ZipReader reader(zip);
  EXPECT_THROW(reader.read(reader.entries()[0]), FormatError);

  EXPECT_THROW(ZipReader("not an archive at all, just text"), FormatError);
  const std::string whole = buildStoredZip({{"x", "y"}});
  EXPECT_THROW(ZipReader(whole.substr(0, whole.size() - 30)), FormatError);
}

}  // namespace
}  // namespace corvane
