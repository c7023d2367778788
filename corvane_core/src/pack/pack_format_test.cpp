/*
 * Pins the byte layout and the exact error texts of the pack and index format. Builder output is
 * compared with literal hex, so a change of field order, width or byte order fails here even if
 * builder and reader still agree with each other. The error tests run tables of bad input and
 * compare whole messages, which also fixes the order in which several faults in one input are
 * reported.
 */
#include "pack/pack_format.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "common/errors.h"

namespace corvane {
namespace {

// Builds headers that buildIdxHeader cannot, such as ones with a foreign magic or another version.
// The magic must have at least four characters.
Bytes idxHeader(const char* magic, std::uint32_t version, std::uint32_t count) {
  Bytes header(16, 0);
  for (int i = 0; i < 4; ++i) header[i] = static_cast<std::uint8_t>(magic[i]);
  putUint32Le(header.data() + 4, version);
  putUint32Le(header.data() + 8, count);
  return header;
}

TEST(PackFormat, HeadersHaveTheDocumentedBytes) {
  // The adjacent literals join into one string; they are split at the field borders: magic,
  // version, then the remaining bytes.
  EXPECT_EQ(toHex(buildPackHeader()), "4356504b" "01000000" "0000000000000000");
  EXPECT_EQ(toHex(buildIdxHeader(0)), "43564958" "01000000" "00000000" "00000000");
  // Four different bytes, so any wrong order shows: the count appears as 04030201.
  EXPECT_EQ(toHex(buildIdxHeader(0x01020304)), "43564958" "01000000" "04030201" "00000000");
  // The largest count the field holds; one more is refused in the argument test below.
  EXPECT_EQ(toHex(buildIdxHeader(4294967295LL)), "43564958" "01000000" "ffffffff" "00000000");
}

TEST(PackFormat, RecordIsDigestThenLittleEndianOffsetAndLength) {
  Bytes hash(32);
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<std::uint8_t>(i);
  // The offset has eight different bytes to expose ordering mistakes, and the length is the
  // largest signed value, whose top byte 7f comes last.
  Bytes record = buildIdxRecord(hash, 0x0102030405060708LL, std::numeric_limits<std::int64_t>::max());
  ASSERT_EQ(record.size(), 48u);
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 32), hash);
  EXPECT_EQ(toHex(ByteSpan(record).subspan(32)), "0807060504030201" "ffffffffffffff7f");
}

// One bad call and what it must report; `what` only labels failures.
struct ArgumentCase {
  const char* what;
  std::function<void()> call;
  std::string name;
  std::string text;
};

TEST(PackFormat, BuilderArgumentErrorsNameArgumentMessageAndValue) {
  const Bytes good(32, 1);
  const Bytes shortHash(31, 1);
  // These rows capture the hashes above by reference, so the calls have to run while those are in
  // scope, as the loop below does.
  const ArgumentCase cases[] = {
      {"negative count", [] { buildIdxHeader(-1); }, "chunkCount", "Invalid argument (chunkCount): must be >= 0: -1"},
      {"count beyond 32 bits", [] { buildIdxHeader(4294967296LL); }, "chunkCount",
       "Invalid argument (chunkCount): must be <= 4294967295: 4294967296"},
      {"short hash", [&] { buildIdxRecord(shortHash, 0, 0); }, "hash.length",
       "Invalid argument (hash.length): must be exactly 32 bytes (raw SHA-256): 31"},
      // The hash is checked before offset and length.
      {"short hash and bad numbers", [&] { buildIdxRecord(Bytes(33), -1, -1); }, "hash.length",
       "Invalid argument (hash.length): must be exactly 32 bytes (raw SHA-256): 33"},
      {"negative offset", [&] { buildIdxRecord(good, -5, -1); }, "offset", "Invalid argument (offset): must be >= 0: -5"},
      {"negative length", [&] { buildIdxRecord(good, 0, -7); }, "length", "Invalid argument (length): must be >= 0: -7"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Reached only when the call raised nothing. It does not end the test, so the remaining rows
      // still run.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const InvalidArgumentError& e) {
      EXPECT_EQ(e.name(), c.name) << c.what;
      // Comparing the whole text also shows which check came first: offset -5 with length -1 must
      // report the offset.
      EXPECT_EQ(std::string(e.what()), c.text) << c.what;
    }
  }
}

TEST(PackFormat, ValidateIdxHeaderRefusesDamagedHeadersWithFixedTexts) {
  struct Case {
    Bytes input;
    std::string message;
  };
  // A valid header apart from the pack magic, so only the magic check can refuse it.
  Bytes wrongMagic = idxHeader("CVPK", 1, 0);
  // The 15 zero bytes have no valid magic either, yet must be reported as truncated. Version 2 is
  // the first one refused, and 0xFFFFFFFF must be printed as unsigned.
  const Case cases[] = {
      {Bytes(15, 0), "idx header truncated: got 15 bytes, need 16"},
      {Bytes{}, "idx header truncated: got 0 bytes, need 16"},
      {wrongMagic, "not an idx file (magic mismatch)"},
      {idxHeader("CVIX", 2, 0),
       "idx file format version 2 is newer than supported (1). Upgrade Corvane to read this idx."},
      {idxHeader("CVIX", 0xFFFFFFFF, 0),
       "idx file format version 4294967295 is newer than supported (1). Upgrade Corvane to read this idx."},
  };
  for (const auto& c : cases) {
    try {
      validateIdxHeader(c.input);
      ADD_FAILURE() << c.message << ": no error";
    } catch (const FormatError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(PackFormat, ValidateIdxHeaderReadsVersionsZeroAndOneAndIgnoresReserved) {
  // Version 0 must pass because only versions above the supported one are refused.
  Bytes v0 = idxHeader("CVIX", 0, 7);
  v0[12] = 0xAB;  // reserved bytes are not looked at
  PackHeaderInfo info = validateIdxHeader(v0);
  EXPECT_EQ(info.version, 0u);
  EXPECT_EQ(info.chunkCount, 7u);

  Bytes v1 = buildIdxHeader(3);
  // Grows the 16-byte header to 100 bytes with non-zero filler, as if records followed; the count
  // must still be 3.
  v1.resize(100, 0xEE);  // bytes after the header are not looked at either
  info = validateIdxHeader(v1);
  EXPECT_EQ(info.version, 1u);
  EXPECT_EQ(info.chunkCount, 3u);
}

}  // namespace
}  // namespace corvane
