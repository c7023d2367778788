/*
 * Table tests for psLike and psEquals, covering stars, single characters, sets, backtick escapes
 * and case folding.
 */
#include "core/ps_wildcard.h"

#include <gtest/gtest.h>

namespace winsim {
namespace {

// The bracket cases come in pairs: unescaped, "web[a]" matches "weba" but not its own spelling,
// and with backticks it is the other way round. "a*b*c" on "ab" checks that pattern left over
// after the text ends is a mismatch.
TEST(PsLike, FollowsPowerShellWildcards) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"Corvane-Reference-1", "Corvane-Reference-*", true},
      {"corvane-reference-1", "Corvane-Reference-*", true},
      {"Corvane-Daily", "Corvane-Reference-*", false},
      {"Corvane-", "Corvane-*", true},
      {"web", "*", true},
      {"", "*", true},
      {"web1", "web?", true},
      {"web", "web?", false},
      {"webA", "web[a-c]", true},
      {"webd", "web[a-c]", false},
      {"web[a]", "web`[a`]", true},
      {"weba", "web`[a`]", false},
      {"web[a]", "web[a]", false},  // [a] is a set: matches "weba"
      {"weba", "web[a]", true},
      {"a*b", "a`*b", true},
      {"axb", "a`*b", false},
      {"x*y", "*`**", true},
      {"Ünïcode", "ü*", false},  // only ASCII letters fold
      {"Ünïcode", "Ü?ï*", true},
      {"abcabc", "*abc", true},
      {"ab", "a*b*c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(psLike(c.text, c.pattern), c.match) << c.text << " -like " << c.pattern;
}

TEST(PsEquals, IsCaseInsensitiveWithoutWildcards) {
  // A "*" is an ordinary character here, and a trailing blank counts.
  EXPECT_TRUE(psEquals("Web01", "web01"));
  EXPECT_FALSE(psEquals("web*", "web01"));
  EXPECT_FALSE(psEquals("web", "web "));
}

}  // namespace
}  // namespace winsim
