// Server text shown on a terminal: every control sequence is made visible.
#include "common/visible_text.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(VisibleTextTest, ControlCharactersAndBrokenUtf8BecomeVisibleEscapes) {
  struct Case {
    std::string in;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text, tab\tand\nline feed stay", "plain text, tab\tand\nline feed stay"},
      {"é, ✓ and 😀 stay", "é, ✓ and 😀 stay"},
      // Erase the line and overwrite it: the trick that hid a failure.
      {"\x1b[2K\r0 backup reports:", "\\x1b[2K\\x0d0 backup reports:"},
      // Window title (OSC 0) and clipboard write (OSC 52), ended by BEL or ST.
      {"\x1b]0;owned\x07name", "\\x1b]0;owned\\x07name"},
      {"\x1b]52;c;ZXZpbA==\x1b\\", "\\x1b]52;c;ZXZpbA==\\x1b\\"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"del\x7f", "del\\x7f"},
      // C1 controls in UTF-8: CSI (U+009B) and NEL (U+0085).
      {"\xc2\x9b" "31m\xc2\x85", "\\u009b31m\\u0085"},
      // Bytes that are not UTF-8: a raw 0x9B, a cut sequence, an overlong NUL, a surrogate.
      {"\x9b" "2J", "\\x9b2J"},
      {"cut \xe2\x9c", "cut \\xe2\\x9c"},
      {"\xc0\x80", "\\xc0\\x80"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      // Bidi controls that reorder the rest of the line: RLO makes
      // "report\u202egpj.exe" show as "reportexe.jpg"; isolates and marks too.
      {"report\xe2\x80\xaegpj.exe", "report\\u202egpj.exe"},
      {"\xe2\x81\xa6" "a\xe2\x81\xa9 \xe2\x80\x8f \xd8\x9c", "\\u2066a\\u2069 \\u200f \\u061c"},
      // Hebrew and Arabic letters themselves stay.
      {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85"},
  };
  for (const Case& c : cases) EXPECT_EQ(visibleText(c.in), c.shown) << c.in;
  // Where a line feed must not start a new line (one field of a table).
  EXPECT_EQ(visibleText("a\nb\tc", LineFeeds::escape), "a\\x0ab\tc");
  EXPECT_EQ(oneLineText("Daily\n\xe2\x9c\x93 forged\xe2\x80\xae"), "Daily\\x0a\xe2\x9c\x93 forged\\u202e");
}

TEST(VisibleTextTest, LongServerTextIsCutAtACharacterAndSaysHowMuchWasLeftOut) {
  EXPECT_EQ(shownServerText("short"), "short");
  // Always part of a message: a line feed cannot start a line of its own.
  EXPECT_EQ(shownServerText("refused\n\xe2\x9c\x93 Sent"), "refused\\x0a\xe2\x9c\x93 Sent");
  EXPECT_EQ(shownServerText(std::string(10, 'x'), 4), "xxxx … (6 more bytes left out)");
  // Never splits a character: "é" is two bytes.
  EXPECT_EQ(shownServerText("aé bc", 2), "a … (5 more bytes left out)");
  // Only the start was read: the whole size counts.
  EXPECT_EQ(shownServerText("abcd", 4, 52428827), "abcd … (52428823 more bytes left out)");
  // A huge error text prints a few thousand bytes, not 50 MiB.
  const std::string huge(8u << 20, '\x1b');
  EXPECT_LT(shownServerText(huge).size(), 4 * kServerTextShown + 64);
}

TEST(VisibleTextTest, CapsAreNamedInTheirLargestWholeUnit) {
  EXPECT_EQ(byteCapText(64u << 20), "64 MiB");
  EXPECT_EQ(byteCapText(1u << 20), "1 MiB");
  EXPECT_EQ(byteCapText(3072), "3 KiB");
  EXPECT_EQ(byteCapText(1536), "1536 bytes");
}

}  // namespace
}  // namespace corvane
