#include "compression/gzip_compressor.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cctype>
#include <cstdint>

#include <random>

namespace corvane {
namespace {

Bytes randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Text-like data: compresses well but not trivially.
Bytes wordsBytes(std::size_t n) {
  static const char* words[] = {"chunk ", "store ", "backup ", "restore ", "pack ", "index ", "id "};
  std::mt19937 rng(7);
  Bytes out;
  while (out.size() < n) {
    const char* w = words[rng() % 7];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
  }
  out.resize(n);
  return out;
}

// An independent decoder, so the streams are checked against RFC 1952 rather
// than against the zlib build that wrote them.
Bytes libdeflateGunzip(ByteSpan gz, std::size_t expectedSize) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  Bytes out(expectedSize);
  std::size_t actual = 0;
  auto rc = libdeflate_gzip_decompress(d, gz.data(), gz.size(), out.data(), out.size(), &actual);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(rc, LIBDEFLATE_SUCCESS);
  out.resize(actual);
  return out;
}

Bytes gzipOf(ByteSpan plain) {
  auto r = gzipIfSmaller(plain);
  EXPECT_TRUE(r.compressed);
  return r.bytes;
}

TEST(GzipIfSmaller, CompressibleDataBecomesAStandardGzipStream) {
  for (std::size_t n : {std::size_t{64}, std::size_t{8192}, std::size_t{524288}}) {
    SCOPED_TRACE(n);
    Bytes plain = wordsBytes(n);
    auto r = gzipIfSmaller(plain);
    ASSERT_TRUE(r.compressed);
    ASSERT_LT(r.bytes.size(), plain.size());
    // Magic, deflate, no flags; XFL 0 is what zlib writes for level 6.
    ASSERT_GE(r.bytes.size(), 10u);
    EXPECT_EQ(r.bytes[0], 0x1f);
    EXPECT_EQ(r.bytes[1], 0x8b);
    EXPECT_EQ(r.bytes[2], 8);
    EXPECT_EQ(r.bytes[3], 0);
    EXPECT_EQ(r.bytes[8], 0);
    EXPECT_EQ(libdeflateGunzip(r.bytes, n), plain);
    EXPECT_EQ(gunzipBounded(r.bytes, n), plain);
  }
}

TEST(GzipIfSmaller, KeepsThePlaintextWhenGzipDoesNotShrinkIt) {
  struct Case {
    const char* name;
    Bytes plain;
  };
  Bytes alreadyGzip = gzipOf(wordsBytes(100000));
  std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"twenty bytes of one value", Bytes(20, 0)},
      {"random", randomBytes(65536, 1)},
      {"a gzip stream", alreadyGzip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = gzipIfSmaller(c.plain);
    EXPECT_FALSE(r.compressed);
    EXPECT_EQ(r.bytes, c.plain);
  }
}

TEST(GzipIfSmaller, RepeatedByteShrinksToAFewBytes) {
  Bytes plain(65536, 0xAB);
  auto r = gzipIfSmaller(plain);
  ASSERT_TRUE(r.compressed);
  EXPECT_LT(r.bytes.size(), 200u);
  EXPECT_EQ(gunzipBounded(r.bytes, plain.size()), plain);
}

TEST(GunzipBounded, RefusesAnythingButOneCompleteValidStream) {
  Bytes plain = wordsBytes(20000);
  Bytes gz = gzipOf(plain);
  auto truncated = Bytes(gz.begin(), gz.end() - 1);
  auto headerOnly = Bytes(gz.begin(), gz.begin() + 10);
  auto badCrc = gz;
  badCrc[gz.size() - 8] ^= 0x01;
  auto badSize = gz;
  badSize[gz.size() - 4] ^= 0x01;
  auto badMagic = gz;
  badMagic[1] = 0x8c;
  auto trailingByte = gz;
  trailingByte.push_back(0);
  auto twoMembers = gz;
  twoMembers.insert(twoMembers.end(), gz.begin(), gz.end());
  Bytes flippedBody = gz;
  flippedBody[gz.size() / 2] ^= 0x40;

  struct Case {
    const char* name;
    Bytes data;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"plain text", plain},
      {"truncated by one byte", truncated},
      {"header only", headerOnly},
      {"wrong CRC-32", badCrc},
      {"wrong ISIZE", badSize},
      {"wrong magic", badMagic},
      {"trailing byte", trailingByte},
      {"two members", twoMembers},
      {"altered deflate data", flippedBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gunzipBounded(c.data, 1 << 20), std::nullopt);
  }
}

TEST(GunzipBounded, RefusesAGzipBombWithoutInflatingIt) {
  // 10 MiB of zeros deflate to about 10 KiB; the decoder must stop at the
  // bound instead of allocating the whole expansion.
  Bytes bomb = gzipOf(Bytes(10 * 1024 * 1024, 0));
  ASSERT_LT(bomb.size(), 20000u);
  EXPECT_EQ(gunzipBounded(bomb, 524288), std::nullopt);
  EXPECT_EQ(gunzipBounded(bomb, 10 * 1024 * 1024 - 1), std::nullopt);
  auto all = gunzipBounded(bomb, 10 * 1024 * 1024);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 10u * 1024 * 1024);
}

TEST(GunzipBounded, TheBoundIsInclusive) {
  Bytes plain = wordsBytes(100000);
  Bytes gz = gzipOf(plain);
  EXPECT_EQ(gunzipBounded(gz, plain.size()), plain);
  EXPECT_EQ(gunzipBounded(gz, plain.size() - 1), std::nullopt);
  EXPECT_EQ(gunzipBounded(gz, 0), std::nullopt);
  // A stream of nothing decodes to nothing, also under a zero bound.
  Bytes emptyGz = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto empty = gunzipBounded(emptyGz, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Streams the one-call decoder cannot settle from the trailer alone: a length
// trailer that disagrees with the data, and a header CRC only zlib checks.
TEST(GunzipBounded, SettlesTrailerAndHeaderCrcCasesLikeTheIncrementalDecoder) {
  Bytes plain = wordsBytes(50000);
  Bytes gz = gzipOf(plain);
  auto withIsize = [&](std::uint32_t isize) {
    Bytes out = gz;
    for (int i = 0; i < 4; ++i) out[gz.size() - 4 + i] = static_cast<std::uint8_t>(isize >> (8 * i));
    return out;
  };
  const auto n = static_cast<std::uint32_t>(plain.size());
  // Shorter than the data (the buffer sized from it runs out), longer than
  // the data, and more than deflate could ever expand this input to.
  EXPECT_EQ(gunzipBounded(withIsize(n - 1), 1 << 20), std::nullopt);
  EXPECT_EQ(gunzipBounded(withIsize(n + 1), 1 << 20), std::nullopt);
  EXPECT_EQ(gunzipBounded(withIsize(0), 1 << 20), std::nullopt);
  EXPECT_EQ(gunzipBounded(withIsize(0x7fffffff), SIZE_MAX), std::nullopt);

  // FHCRC: the header's CRC-16 (low half of the CRC-32 of the bytes before it).
  Bytes header(gz.begin(), gz.begin() + 10);
  header[3] |= 0x02;
  const uLong crc = crc32(0, header.data(), static_cast<uInt>(header.size()));
  Bytes withCrc = header;
  withCrc.push_back(static_cast<std::uint8_t>(crc));
  withCrc.push_back(static_cast<std::uint8_t>(crc >> 8));
  withCrc.insert(withCrc.end(), gz.begin() + 10, gz.end());
  EXPECT_EQ(gunzipBounded(withCrc, plain.size()), plain);
  Bytes badHeaderCrc = withCrc;
  badHeaderCrc[10] ^= 0x01;
  EXPECT_EQ(gunzipBounded(badHeaderCrc, plain.size()), std::nullopt);
}

TEST(GunzipBounded, ReadsStreamsOfOtherConformingEncoders) {
  // libdeflate writes its own header fields and block layout.
  Bytes plain = wordsBytes(70000);
  libdeflate_compressor* c = libdeflate_alloc_compressor(12);
  Bytes gz(libdeflate_gzip_compress_bound(c, plain.size()));
  gz.resize(libdeflate_gzip_compress(c, plain.data(), plain.size(), gz.data(), gz.size()));
  libdeflate_free_compressor(c);
  ASSERT_FALSE(gz.empty());
  EXPECT_EQ(gunzipBounded(gz, plain.size()), plain);

  // A header with a file name (FNAME) and stored blocks, written by hand.
  Bytes named = {0x1f, 0x8b, 8, 0x08, 0, 0, 0, 0, 0, 3, 'a', '.', 't', 'x', 't', 0,
                 1, 3, 0, 0xfc, 0xff, 'a', 'b', 'c',
                 0xc2, 0x41, 0x24, 0x35, 3, 0, 0, 0};
  EXPECT_EQ(gunzipBounded(named, 3), toBytes("abc"));
}

// One buffer reused from stream to stream, as the restore does: each answer
// is the length of its own content at the buffer's start, whatever an
// earlier, longer stream left behind, on both decoders' paths.
TEST(GunzipBoundedInto, ReusedBufferHoldsEachStreamsContentAtItsStart) {
  const Bytes large = wordsBytes(300000);
  const Bytes small = randomBytes(5000, 3);
  Bytes shout = wordsBytes(5000);  // unlike the start of `large`
  for (std::uint8_t& b : shout) b = static_cast<std::uint8_t>(std::toupper(b));
  const Bytes quiet = wordsBytes(5000);  // the start of `large`, unlike `shout`
  const Bytes smallGz = gzipOf(quiet);
  Bytes withCrc(smallGz.begin(), smallGz.begin() + 10);  // FHCRC: zlib's path
  withCrc[3] |= 0x02;
  const uLong crc = crc32(0, withCrc.data(), static_cast<uInt>(withCrc.size()));
  withCrc.push_back(static_cast<std::uint8_t>(crc));
  withCrc.push_back(static_cast<std::uint8_t>(crc >> 8));
  withCrc.insert(withCrc.end(), smallGz.begin() + 10, smallGz.end());

  Bytes buffer;
  struct Case {
    const char* what;
    Bytes stream;
    std::optional<Bytes> expected;
    std::size_t bound = 1 << 20;
  };
  const Case cases[] = {
      {"a long stream grows the buffer", gzipOf(large), large},
      {"a short one is written over its start", gzipOf(shout), shout},
      {"not gzip at all", small, std::nullopt},
      {"the incremental decoder's answer", withCrc, quiet},
      {"an empty stream", Bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{}},
      {"over the bound", gzipOf(large), std::nullopt, large.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::size_t> n = gunzipBoundedInto(c.stream, c.bound, buffer);
    ASSERT_EQ(n.has_value(), c.expected.has_value());
    if (!n) continue;
    ASSERT_LE(*n, buffer.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)), *c.expected);
  }
}

}  // namespace
}  // namespace corvane
