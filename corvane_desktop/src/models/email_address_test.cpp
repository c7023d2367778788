// Addresses a user gives are refused unless each is one plain address.
#include "models/email_address.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(EmailAddressTest, OneAddressOfTheUsualFormPerItem) {
  // Covers the less usual legal characters: an apostrophe, "%" and "+" in the local part, a hyphen
  // inside a label, and a two-letter last label.
  for (const char* good : {"n@x.com", "first.last+tag@mail.example.co", "o_k%1-2@sub-domain.example.org",
                           "o'brien+tag@example.co.uk", "x!#$&*/=?^`{|}~@a-b.example.com"}) {
    EXPECT_TRUE(isEmailAddress(good)) << good;
  }
  for (const std::string& bad : std::vector<std::string>{"n@x.com\nBcc: evil@x.com", "n@x.com\r\n", "not-an-email", "a@b", "a@b.c", "a@@b.com", "a@b@c.com",
        " n@x.com", "n@x.com ", "n@x..com", "n@.x.com", "n@x.com.", "n@x.c0m", "@x.com", "n@", "n@x.com,m@y.com",
        std::string("n@x.com\0", 8), "n\x1b[2J@x.com", std::string(250, 'a') + "@x.com", ".a@x.com", "a.@x.com",
        "a..b@x.com", "a@-x.com", "a@x-.com", "a@x.-com.uk", "a(b)@x.com", "a\"b@x.com"}) {
    EXPECT_FALSE(isEmailAddress(bad)) << bad;
  }
  EXPECT_EQ(invalidEmailMessage({"a@x.com", "b@x.com"}), "");
  // Reporting stops at the first bad item, so "bad" is not mentioned, and the line break appears
  // as an escape inside quotes.
  EXPECT_EQ(invalidEmailMessage({"a@x.com", "n@x.com\nBcc: evil@x.com", "bad"}),
            "Invalid email address: \"n@x.com\\nBcc: evil@x.com\"");
}

TEST(EmailAddressTest, EveryTypedListIsReadByOneRule) {
  struct Case {
    const char* typed;
    std::vector<std::string> items;
  };
  for (const Case& c : std::vector<Case>{{"", {}},
                                         {" , ,\t", {}},
                                         {"a@x.com", {"a@x.com"}},
                                         {" a@x.com ,\tb@y.org\t", {"a@x.com", "b@y.org"}},
                                         {"a@x.com,,b@y.org,", {"a@x.com", "b@y.org"}},
                                         {"a b@x.com", {"a b@x.com"}}}) {
    EXPECT_EQ(recipientList(c.typed), c.items) << c.typed;
  }
  EXPECT_EQ(oneAddress("  a@x.com\t"), "a@x.com");
}

}  // namespace
}  // namespace corvane
