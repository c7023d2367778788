#include "common/base64.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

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
