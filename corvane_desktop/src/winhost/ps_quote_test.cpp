#include "winhost/ps_quote.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace corvane {
namespace {

struct QuoteCase {
  const char* value;
  const char* quoted;
};

TEST(PsQuote, DoublesEveryOneOfTheFiveSingleQuoteCharacters) {
  const QuoteCase cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"O'Brien", "'O''Brien'"},
      {"a\u2018b", "'a\u2018\u2018b'"},
      {"it\u2019s", "'it\u2019\u2019s'"},
      {"\u201Alow", "'\u201A\u201Alow'"},
      {"rev\u201B", "'rev\u201B\u201B'"},
      {"''", "''''''"},
      // Double quotes, dollars and backticks are inert inside a single-quoted literal.
      {"$(rm -r C:\\) \"x\" `n", "'$(rm -r C:\\) \"x\" `n'"},
      // Neighbours of the quote block (U+2017, U+201C) stay single.
      {"\u2017\u201C", "'\u2017\u201C'"},
      {"D:\\VMs\\[a]*?", "'D:\\VMs\\[a]*?'"},
  };
  for (const auto& c : cases) EXPECT_EQ(psQuote(c.value), c.quoted) << c.value;
}

TEST(PsQuote, LeavesInvalidUtf8BytesAsTheyAre) {
  EXPECT_EQ(psQuote(std::string("\xE2\x80", 2)), std::string("'\xE2\x80'", 4));
  EXPECT_EQ(psQuote(std::string("\xff'", 2)), std::string("'\xff'''", 5));
}

TEST(PsQuote, RefusesNul) { EXPECT_THROW(psQuote(std::string("a\0b", 3)), InvalidArgumentError); }

}  // namespace
}  // namespace corvane
