#include "runtime/run_log_format.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

const std::string kEllipsis = "\u2026";
const std::string kGrinning = "\U0001F600";  // two UTF-16 code units

TEST(RunLogFormat, SanitiseReplacesEveryUnsafeUtf16UnitWithOneUnderscore) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a/b c", "a_b_c"},
      {"", ""},
      {"Set_01-ok", "Set_01-ok"},
      {"../..", "_____"},
      {"caf\u00e9", "caf_"},           // one BMP character, two UTF-8 bytes: one unit
      {"x" + kGrinning + "y", "x__y"},  // outside the BMP: two units
      {" lead ", "_lead_"},             // no trimming
      {std::string("a\xff", 2), "a_"},  // a stray byte counts as one unit
  };
  for (const auto& c : cases) EXPECT_EQ(sanitiseSetId(c.in), c.out) << c.in;
}

TEST(RunLogFormat, QuoteWritesJsonStringLiterals) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"\u00e9/" + kGrinning, "\"\u00e9/" + kGrinning + "\""},  // non-ASCII and "/" unescaped
      {std::string("bad\xc3", 4), "\"bad\uFFFD\""},              // truncated UTF-8 replaced
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.out) << c.in;
}

TEST(RunLogFormat, TruncateCutsAtFiveHundredUtf16Units) {
  EXPECT_EQ(truncateText(std::string(500, 'x')), std::string(500, 'x'));
  EXPECT_EQ(truncateText(std::string(501, 'x')), std::string(500, 'x') + kEllipsis);
  EXPECT_EQ(truncateText(""), "");

  // 500 BMP characters of two bytes each are 500 units, not 1000.
  std::string accents;
  for (int i = 0; i < 500; ++i) accents += "\u00e9";
  EXPECT_EQ(truncateText(accents), accents);
  EXPECT_EQ(truncateText(accents + "x"), accents + kEllipsis);

  // 250 astral characters are exactly 500 units; one more ASCII is cut.
  std::string astral;
  for (int i = 0; i < 250; ++i) astral += kGrinning;
  EXPECT_EQ(truncateText(astral), astral);
  EXPECT_EQ(truncateText(astral + "x"), astral + kEllipsis);

  // A pair straddling unit 500 is dropped whole rather than split.
  const std::string straddle = std::string(499, 'x') + kGrinning;
  EXPECT_EQ(truncateText(straddle), std::string(499, 'x') + kEllipsis);
}

TEST(RunLogFormat, CommandArgumentsAreBareUnlessEmptyOrSpecial) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/c", "/c"},
      {"", "\"\""},
      {"C:\\Program Files\\x.exe", "\"C:\\\\Program Files\\\\x.exe\""},
      {"a\\b", "\"a\\\\b\""},
      {"say\"", "\"say\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"nb\u00a0sp", "\"nb\u00a0sp\""},  // Unicode white space counts as well
      {"--flag=1", "--flag=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatCommandArgument(c.in), c.out) << c.in;
}

TEST(RunLogFormat, PhaseValuesByKind) {
  struct Case {
    PhaseValue in;
    std::string out;
  } cases[] = {
      {nullptr, "null"},
      {PhaseValue(), "null"},
      {3, "3"},
      {std::int64_t{-9007199254740993}, "-9007199254740993"},
      {std::size_t{42}, "42"},
      {true, "true"},
      {false, "false"},
      {0.5, "0.5"},
      {3.0, "3.0"},
      {1e21, "1e+21"},
      {"a b", "\"a b\""},
      {std::string("q\""), "\"q\\\"\""},
      {std::optional<int>(), "null"},
      {std::optional<int>(7), "7"},
      {static_cast<const char*>(nullptr), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatPhaseValue(c.in), c.out) << c.out;
}

TEST(RunLogFormat, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimWhiteSpace("  \t at x \r"), "at x");
  EXPECT_EQ(trimWhiteSpace("\u3000\u00a0"), "");
  EXPECT_EQ(trimWhiteSpace(""), "");
  EXPECT_EQ(trimWhiteSpace("a"), "a");
}

}  // namespace
}  // namespace corvane
