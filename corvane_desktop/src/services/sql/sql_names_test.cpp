// Database names read exactly from the server's hex and checked before they
// are placed in a statement.

#include "services/sql/sql_names.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(SqlNames, DecodesHexOfUtf16Names) {
  struct Case {
    const char* hex;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"530061006C0065007300", "Sales"},
      {"20005300610006C0065007300", std::nullopt},  // odd number of digits per unit
      {"2000530061006C0065007300", " Sales"},
      {"2800610072006300680069007600650029002000", "(archive) "},
      {"430061006600E900", "Café"},
      {"430061006600e900", "Café"},
      {"3DD800DE", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {"3DD8", std::nullopt},            // a lone high surrogate
      {"00DE", std::nullopt},            // a lone low surrogate
      {"", std::nullopt},
      {"ZZ00", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeUtf16Hex(c.hex), c.name) << c.hex;
}

TEST(SqlNames, RefusesNamesThatCannotBePlacedInAStatement) {
  EXPECT_EQ(unsafeDatabaseNameReason("a]b"), "contains \"]\"");
  EXPECT_EQ(unsafeDatabaseNameReason("new\nline"), "contains a control character");
  EXPECT_EQ(unsafeDatabaseNameReason("tab\there"), "contains a control character");
  EXPECT_EQ(unsafeDatabaseNameReason("c1\xC2\x85"), "contains a control character");
  EXPECT_EQ(unsafeDatabaseNameReason(""), "is empty");
  for (const char* ok : {"Sales", " Sales", "(archive)", "Café", "$(PATH)", "O'Brien", "a[b", "x|y"}) {
    EXPECT_EQ(unsafeDatabaseNameReason(ok), std::nullopt) << ok;
  }
}

TEST(SqlNames, LiteralsDoubleQuotesAndFileNamesKeepSafeCharacters) {
  EXPECT_EQ(sqlLiteralText("O'Brien's"), "O''Brien''s");
  EXPECT_EQ(safeFileName("Café $(PATH)/x"), "Caf_____PATH__x") << "é is two bytes";
}

}  // namespace
}  // namespace corvane
