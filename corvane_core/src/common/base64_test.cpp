/*
 * Checks both encoders and the strict decoder: round trips over many lengths, the exact error text
 * for malformed input, and fixed URL-safe encodings. The URL-safe form is also derived from the
 * standard one, so the two separate encoders check each other.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace corvane {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
  Bytes all(300);
  // As 7 is odd, the first 256 entries take each byte value once.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const ByteSpan bytes(all.data(), n);
    const std::string text = base64Encode(bytes);
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    ASSERT_EQ(base64Decode(text), Bytes(bytes.begin(), bytes.end())) << n;
  }
}

// The first offending character is named, wherever its group is.
TEST(Base64, ErrorsNameTheOffset) {
  struct Case {
    const char* text;
    const char* message;
  };
  // In "Zm9vZ===" only the last two '=' count as padding, so the one at offset 5 is the fault. 'h'
  // and '9' in the non-canonical cases carry bits that the padding drops.
  const Case cases[] = {
      {"Zm9vYmF", "length 7 is not a multiple of 4"},
      {"Zm9vY*Fy", "invalid character at offset 5"},
      {"Zm9v=mFy", "misplaced padding at offset 4"},
      {"Zm9vYm=y", "misplaced padding at offset 6"},
      {"Zm9vZ===", "misplaced padding at offset 5"},
      {"Zm9v*g==", "invalid character at offset 4"},
      {"Zm9vZh==", "non-canonical final group at offset 4"},
      {"Zm9vZm9=", "non-canonical final group at offset 4"},
      {"Zm\nvYmFy", "invalid character at offset 2"},
  };
  for (const Case& c : cases) {
    try {
      base64Decode(c.text);
      // Unlike FAIL, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << c.text << " decoded";
    } catch (const FormatError& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

TEST(Base64Url, EncodesUnpaddedWithTheUrlAlphabet) {
  struct Case {
    Bytes bytes;
    const char* encoded;
  };
  const Case cases[] = {
      {toBytes(""), ""},
      {toBytes("f"), "Zg"},
      {toBytes("fo"), "Zm8"},
      {toBytes("foo"), "Zm9v"},
      {toBytes("foob"), "Zm9vYg"},
      {toBytes("fooba"), "Zm9vYmE"},
      {toBytes("foobar"), "Zm9vYmFy"},
      // The bytes whose standard form is "+/8=" and "/+8=".
      {Bytes{0xFB, 0xFF}, "-_8"},
      {Bytes{0xFF, 0xEF}, "_-8"},
      {Bytes{0x00, 0x00, 0x00}, "AAAA"},
  };
  for (const Case& c : cases) EXPECT_EQ(base64UrlEncode(c.bytes), c.encoded) << c.encoded;
}

TEST(Base64Url, AgreesWithTheStandardFormApartFromAlphabetAndPadding) {
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  // Steps of 37 visit 0, 37, 74 and so on up to 222, which covers all three remainders modulo 3
  // and so each padding length.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const ByteSpan bytes(all.data(), n);
    std::string expected = base64Encode(bytes);
    while (!expected.empty() && expected.back() == '=') expected.pop_back();
    for (char& c : expected) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(base64UrlEncode(bytes), expected) << n;
  }
}

}  // namespace
}  // namespace corvane
