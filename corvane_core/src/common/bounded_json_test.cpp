#include "common/bounded_json.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(BoundedJsonTest, RefusesDeepNestingAndHugeParsedFormsButTakesOrdinaryReplies) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // "" : parses
  };
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  std::string tinyValues = "[";
  for (int i = 0; i < 300'000; ++i) tinyValues += i ? ",0" : "0";
  tinyValues += "]";
  std::string manyKeys = "{";
  for (int i = 0; i < 100'000; ++i) manyKeys += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  manyKeys += "}";
  const JsonBounds small{.maxDepth = 100, .maxBytes = 4u << 20};
  const std::vector<Case> cases = {
      {"a million levels", deep, "nested deeper than 100 levels"},
      {"100 levels", std::string(100, '[') + std::string(100, ']'), ""},
      {"101 levels of objects", [] {
         std::string s;
         for (int i = 0; i < 101; ++i) s += "{\"a\":";
         return s + "0" + std::string(101, '}');
       }(), "nested deeper than 100 levels"},
      {"300,000 tiny values", tinyValues, "larger than 4 MiB once parsed"},
      {"100,000 keys", manyKeys, "larger than 4 MiB once parsed"},
      {"an ordinary reply", R"({"vectors":{"a":{"id":"a","values":[1,2,3]}},"namespace":""})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool ordered : {false, true}) {
      try {
        if (ordered) parseBoundedJson<ordered_json>(c.text, small);
        else parseBoundedJson<json>(c.text, small);
        EXPECT_EQ(c.error, "");
      } catch (const JsonTooComplexError& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
  // Syntax errors stay the parser's: raised, or a discarded value when asked.
  EXPECT_THROW(parseBoundedJson<json>("{\"a\":"), json::parse_error);
  EXPECT_TRUE(parseBoundedJson<json>("{\"a\":", {}, false).is_discarded());
  // A bound passed is raised even when syntax errors are not.
  EXPECT_THROW(parseBoundedJson<json>(deep, {}, false), JsonTooComplexError);
  EXPECT_EQ(parseBoundedJson<json>(R"({"a":[1,{"b":"c"}]})")["a"][1]["b"], "c");
}

// The parsed form is the parser's own, key order and repeated keys included:
// the bounded build must not change what a reply says.
TEST(BoundedJsonTest, GivesWhatTheParserItselfGives) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(39 - i) + "\":" + std::to_string(i) + ",";
  wide += "\"k7\":\"again\",\"k39\":{\"x\":[1,2]}}";  // repeated keys past the indexed size
  const std::vector<std::string> texts = {
      R"({"b":1,"a":2,"b":3})",
      R"([{},[],{"a":[{},{"b":null}]},"s",-1,18446744073709551615,2.5e-3,true,false])",
      R"({"z":{"y":{"x":"\u00e9\ud83d\ude00"}},"a":[]})",
      wide,
      R"("just text")",
      "  42  ",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseBoundedJson<ordered_json>(text).dump(), ordered_json::parse(text).dump());
    EXPECT_EQ(parseBoundedJson<json>(text), json::parse(text));
  }
  // Trailing text after a whole value is a syntax error, as for the parser.
  EXPECT_THROW(parseBoundedJson<json>("{} x"), json::parse_error);
  EXPECT_TRUE(parseBoundedJson<ordered_json>("[1,2", {}, false).is_discarded());
}

}  // namespace
}  // namespace corvane
