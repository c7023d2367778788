/*
 * Exercises pattern matching through the public interface. A table pairs patterns with names and
 * the expected verdict, and two further tests pin the generated regex text and the handling of a
 * pattern that does not compile.
 */
#include "services/backup/exclusion_patterns.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct ExclusionCase {
  std::vector<std::string> patterns;
  std::string name;
  bool excluded;
};

TEST(ExclusionPatternsTest, FileNamesAgainstPatterns) {
  const std::vector<ExclusionCase> cases = {
      {{"Thumbs.db"}, "THUMBS.DB", true},
      {{"Thumbs.db"}, "Thumbs.dbx", false},
      {{"*.tmp"}, "Report.TMP", true},
      {{"*.tmp"}, "a.tmp.bak", false},
      {{"*.tmp"}, "atmp", false},
      {{"~*"}, "~lock.docx", true},
      {{"~*"}, "a~", false},
      {{"a?c"}, "a?c", true},   // no star: "?" is literal
      {{"a?c"}, "ac", false},
      {{"a?c"}, "abc", false},
      {{"a?c*"}, "cat", true},  // with a star "?" makes the "a" optional
      {{"a?c*"}, "acorn", true},
      {{"a?c*"}, "bcat", false},
      {{"node_modules"}, "index.js", false},
      {{""}, "", false},
      {{""}, "anything", false},
      {{"*.[oa]"}, "lib.a", true},  // brackets keep their meaning
      {{"*.[oa]"}, "lib.so", false},
      {{"x.log", "*.tmp"}, "y.TMP", true},
      {{"(*"}, "(abc", false},  // invalid: excludes nothing
  };
  // Each row builds its own ExclusionPatterns, so no rule carries over, and EXPECT_EQ lets later
  // rows run after a mismatch. The failure message shows only the last pattern of a row.
  for (const auto& c : cases) {
    ExclusionPatterns patterns(c.patterns);
    EXPECT_EQ(patterns.isExcluded(c.name), c.excluded)
        << "pattern " << (c.patterns.empty() ? "" : c.patterns.back()) << " name " << c.name;
  }
}

TEST(ExclusionPatternsTest, OnlyDotIsEscaped) {
  EXPECT_EQ(ExclusionPatterns::toRegexText("*.tmp"), "^.*\\.tmp$");
  EXPECT_EQ(ExclusionPatterns::toRegexText("a?c*"), "^a?c.*$");
}

TEST(ExclusionPatternsTest, InvalidRegexIsReportedNotFatal) {
  ExclusionPatterns patterns({"(*", "*.tmp"});
  // ASSERT rather than EXPECT, because the next check indexes errors()[0], which must exist.
  ASSERT_EQ(patterns.errors().size(), 1u);
  // Searching backwards from position 0 makes this a prefix test; the text after it comes from the
  // standard library and varies between implementations.
  EXPECT_EQ(patterns.errors()[0].rfind("(*: ", 0), 0u);
  EXPECT_TRUE(patterns.isExcluded("a.tmp"));
}

}  // namespace
}  // namespace corvane
