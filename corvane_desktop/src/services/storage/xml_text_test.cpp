#include "services/storage/xml_text.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(XmlText, UnescapesNamedAndNumericReferences) {
  struct Case {
    const char* escaped;
    std::string text;
  };
  const Case cases[] = {
      {"a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;", "a & b <c> \"d\" 'e'"},
      {"&#65;&#x42;&#X43;", "ABC"},
      {"caf&#xE9;", "caf\xC3\xA9"},
      {"&#8230;", "\xE2\x80\xA6"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      // Not references: kept as written.
      {"&#x110000;", "&#x110000;"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#12a;", "&#12a;"},
      {"&nbsp;", "&nbsp;"},
      {"a & b", "a & b"},
      {"&averyveryverylongname;", "&averyveryverylongname;"},
  };
  for (const Case& c : cases) EXPECT_EQ(xmlUnescape(c.escaped), c.text) << c.escaped;
}

TEST(XmlText, EscapeRoundTripsThroughUnescape) {
  const std::string text = "<Key>a&b \"c\" 'd'</Key>";
  EXPECT_EQ(xmlEscape(text), "&lt;Key&gt;a&amp;b &quot;c&quot; &apos;d&apos;&lt;/Key&gt;");
  EXPECT_EQ(xmlUnescape(xmlEscape(text)), text);
}

TEST(XmlText, ReadsElementTextsByWholeName) {
  const std::string xml =
      "<ListBucketResult><KeyCount>2</KeyCount><Contents><Key>a&amp;b</Key></Contents>"
      "<Contents><Key/></Contents><Contents><Key id=\"x\">c</Key></Contents></ListBucketResult>";
  EXPECT_EQ(xmlElementTexts(xml, "Key"), (std::vector<std::string>{"a&b", "", "c"}));
  EXPECT_EQ(xmlFirstElementText(xml, "KeyCount"), "2");
  EXPECT_EQ(xmlFirstElementText(xml, "Missing"), std::nullopt);
}

}  // namespace
}  // namespace corvane
