/*
 * Checks the URL helpers with tables of addresses and with literal strings for encoding and
 * decoding. The query test also feeds buildQuery's output back into parseQuery, so the two must
 * agree on separators and escapes.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace corvane {
namespace {

TEST(UrlTest, SplitsAddressesIntoTheirParts) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* path;
    const char* query;
  } cases[] = {
      {"https://s3.example.com", "s3.example.com", -1, "", ""},
      {"http://h:9443/bucket/a%20b?list-type=2&prefix=x", "h", 9443, "/bucket/a%20b", "list-type=2&prefix=x"},
      {"http://127.0.0.1:10000/devstoreaccount1", "127.0.0.1", 10000, "/devstoreaccount1", ""},
      {"HTTP://[::1]:8080/p?q", "::1", 8080, "/p", "q"},
      {"https://user@host/x#frag", "host", -1, "/x", ""},
  };
  for (const auto& c : cases) {
    // Names the address in any failure below, since the loop shares its expectations among the
    // rows.
    SCOPED_TRACE(c.url);
    UrlParts p = parseUrl(c.url);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.query, c.query);
  }
}

TEST(UrlTest, RejectsWhatIsNotAnHttpAddress) {
  // In order: no "://", a scheme other than http(s), no host before the port, a port above 65535,
  // and a port with a letter in it.
  for (const char* bad : {"s3.example.com/x", "ftp://h/x", "http://:80/x", "http://h:99999/", "http://h:8a/"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parseUrl(bad), InvalidArgumentError);
  }
}

TEST(UrlTest, EncodesEveryByteButTheUnreservedOnes) {
  EXPECT_EQ(uriEncode("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(uriEncode("users/u/"), "users%2Fu%2F");
  EXPECT_EQ(uriEncode("users/u/", true), "users/u/");
  EXPECT_EQ(uriEncode("a b+c%d=e&"), "a%20b%2Bc%25d%3De%26");
  // Encoding works per byte, so one two-byte character becomes two escapes.
  EXPECT_EQ(uriEncode("\xC3\xA4"), "%C3%A4");  // UTF-8 of "ä"
}

TEST(UrlTest, DecodesQueriesAndRoundTripsThem) {
  // "%zz" has the length of an escape but no hex digits, so it must survive unchanged, as must the
  // "+".
  QueryParams params = parseQuery("prefix=users%2Fu%2F&list-type=2&flag&x=a+b&bad=%zz");
  QueryParams expected = {{"prefix", "users/u/"}, {"list-type", "2"}, {"flag", ""}, {"x", "a+b"}, {"bad", "%zz"}};
  EXPECT_EQ(params, expected);
  // The token holds "/", "+" and "=", which must travel as "1%2Fab%2Bc%3D%3D" to come back intact.
  QueryParams original = {{"continuation-token", "1/ab+c=="}, {"prefix", "a b/ä"}};
  EXPECT_EQ(parseQuery(buildQuery(original)), original);
}

}  // namespace
}  // namespace corvane
