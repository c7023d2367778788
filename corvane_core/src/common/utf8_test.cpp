/*
 * Checks appendUtf8 against a table of code points and their expected bytes.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Utf8, AppendsEachLengthAtItsBoundaries) {
  struct Case {
    char32_t codePoint;
    // A std::string, since a C string would lose the zero byte of U+0000.
    std::string bytes;
  };
  const Case cases[] = {
      {0x00, std::string(1, '\0')},
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x2026, "\xE2\x80\xA6"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    // Starts non-empty, so a version that overwrote `out` instead of appending would fail.
    std::string out = "x";
    appendUtf8(out, c.codePoint);
    EXPECT_EQ(out, "x" + c.bytes) << "U+" << std::hex << static_cast<unsigned>(c.codePoint);
  }
}

}  // namespace
}  // namespace corvane
