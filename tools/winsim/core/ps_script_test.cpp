/*
 * Tests how a PowerShell script is split into constant text and decoded literals, and how a
 * template recognises a script. The split cases compare whole segment lists and the complete flag.
 * A second test sends awkward values through psQuote and splits the result, so quoting and
 * splitting must agree on what ends a literal. The last hands split scripts to a PsTemplate, which
 * must return the slot value for an exact script and refuse near misses.
 */
#include "core/ps_script.h"

#include <gtest/gtest.h>

#include "winhost/ps_quote.h"

namespace winsim {
namespace {

using Segs = std::vector<PsSegment>;

TEST(SplitPsScript, SeparatesConstantTextFromDecodedLiterals) {
  struct Case {
    std::string script;
    Segs want;
    bool complete;
  } cases[] = {
      {"Get-VM", {{false, "Get-VM"}}, true},
      {"Get-VM -Id 'a' | X", {{false, "Get-VM -Id "}, {true, "a"}, {false, " | X"}}, true},
      {"'it''s'", {{true, "it's"}}, true},
      // Each of the typographic quotes opens, closes and escapes.
      {"\u2018a\u2019", {{true, "a"}}, true},
      {"'a\u2019\u2019b'", {{true, "a\u2019b"}}, true},
      {"\u201Ba'\u201A", {{true, "a\u201A"}}, false},  // a mixed pair is one quote too
      {"''", {{true, ""}}, true},
      {"'a' 'b'", {{true, "a"}, {false, " "}, {true, "b"}}, true},
      // A single quote inside a double-quoted string is constant text.
      {"@{n=\"it's\"} 'x'", {{false, "@{n=\"it's\"} "}, {true, "x"}}, true},
      {"\"a\"\"'b\" 'c'", {{false, "\"a\"\"'b\" "}, {true, "c"}}, true},
      {"\"a`\"'\" 'c'", {{false, "\"a`\"'\" "}, {true, "c"}}, true},
      {"\u201Cit's\u201D 'c'", {{false, "\u201Cit's\u201D "}, {true, "c"}}, true},
      {"'open", {{true, "open"}}, false},
      {"\"open '", {{false, "\"open '"}}, false},
  };
  for (const auto& c : cases) {
    PsSplit s = splitPsScript(c.script);
    EXPECT_EQ(s.segments, c.want) << c.script;
    EXPECT_EQ(s.complete, c.complete) << c.script;
  }
}

TEST(SplitPsScript, EveryPsQuotedValueComesBackWhole) {
  // The last value holds the first two bytes of U+2018 (E2 80 98) without the third, so the
  // closing quote behind it must not be swallowed as part of a character.
  for (std::string v : {"", "plain", "O'Brien", "a\u2018b\u2019c\u201Ad\u201Be", "''''", "'; Remove-Item C:\\ -R; '",
                        "x\u2019", "[a]*?", "\"quoted\"", "\xE2\x80"}) {
    PsSplit s = splitPsScript("Get-VM -Name " + corvane::psQuote(v) + " | Out-Null");
    ASSERT_TRUE(s.complete) << v;
    // Constant, literal, constant: a quote in v that ended the literal early would change the
    // number of segments or leave the script incomplete.
    ASSERT_EQ(s.segments.size(), 3u) << v;
    EXPECT_EQ(s.segments[1], (PsSegment{true, v}));
    EXPECT_EQ(s.segments[2].text, " | Out-Null");
  }
}

TEST(PsTemplate, MatchesExactlyAndHandsOverTheSlots) {
  PsTemplate t("remove", "Get-VMSnapshot -Id '<id>' -ErrorAction Stop | Remove-VMSnapshot -Confirm:$false -Like 'Corvane-*'");
  EXPECT_EQ(t.slotNames(), (std::vector<std::string>{"id"}));
  auto ok = t.match(splitPsScript(
      "Get-VMSnapshot -Id 'x''y' -ErrorAction Stop | Remove-VMSnapshot -Confirm:$false -Like 'Corvane-*'"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"x'y"}));
  // Each script departs from the template in one place. In the last, the quote after x is missing,
  // so the literal runs on to the quote before Corvane and the final quote opens one that never
  // closes.
  for (const char* wrong : {
           "Get-VMSnapshot -Id 'x' -ErrorAction Stop | Remove-VMSnapshot -Confirm:$false -Like 'Corvane*'",  // fixed literal
           "Get-VMSnapshot -Id 'x'  -ErrorAction Stop | Remove-VMSnapshot -Confirm:$false -Like 'Corvane-*'",  // blank
           "get-vmsnapshot -Id 'x' -ErrorAction Stop | Remove-VMSnapshot -Confirm:$false -Like 'Corvane-*'",  // case
           "Get-VMSnapshot -Id 'x' -ErrorAction Stop | Remove-VMSnapshot -Confirm:$false -Like 'Corvane-*'; Stop-Computer",
           "Get-VMSnapshot -Id 'x' 'y' -ErrorAction Stop | Remove-VMSnapshot -Confirm:$false -Like 'Corvane-*'",
           "Get-VMSnapshot -Id 'x -ErrorAction Stop | Remove-VMSnapshot -Confirm:$false -Like 'Corvane-*'",
       }) {
    EXPECT_FALSE(t.match(splitPsScript(wrong))) << wrong;
  }
}

}  // namespace
}  // namespace winsim
