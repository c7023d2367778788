/*
 * Checks the Shared Key signer against strings and signatures worked out beforehand, together with
 * the date formats and base64 code used around request signing. The signer tests share one key and
 * one date, so changing either constant invalidates the expected signatures. Where the string to
 * sign is compared as well, a failure shows which line moved; a signature alone only shows that
 * something did.
 */
#include "services/storage/shared_key_signer.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "services/storage/http_date.h"

namespace corvane {
namespace {

// Worked examples: the strings to sign are written out from the Shared Key
// rules, and the signatures were computed independently (HMAC-SHA-256 of
// those exact strings under the key "key-bytes-for-tests").
const Bytes kKey = *tryBase64Decode("a2V5LWJ5dGVzLWZvci10ZXN0cw==");
const std::string kDate = "Mon, 02 Mar 2026 04:05:06 GMT";

TEST(SharedKeySignerTest, PutBlobSignsLengthTypeAndTheMsHeadersInOrder) {
  SharedKeyInput in;
  in.method = "PUT";
  in.account = "acct";
  in.path = "/c/team-a/users/u/1.pack";
  in.headers = {{"x-ms-date", kDate},
                {"x-ms-version", "2021-04-10"},
                {"x-ms-blob-type", "BlockBlob"},
                {"content-length", "5"},
                {"content-type", "application/octet-stream"}};
  SharedKeyResult r = signSharedKey(in, kKey);
  // The 5 stands on the length line, after two empty ones. Seven newlines follow the content type:
  // its own, then six for the absent headers from date to range.
  EXPECT_EQ(r.stringToSign,
            "PUT\n\n\n5\n\napplication/octet-stream\n\n\n\n\n\n\n"
            "x-ms-blob-type:BlockBlob\nx-ms-date:Mon, 02 Mar 2026 04:05:06 GMT\nx-ms-version:2021-04-10\n"
            "/acct/c/team-a/users/u/1.pack");
  EXPECT_EQ(r.signature, "yh3IqtWFAylzwD/h+Y6zUNoy1zLpp4XFx7N/2DLEdTE=");
  EXPECT_EQ(r.authorization, "SharedKey acct:yh3IqtWFAylzwD/h+Y6zUNoy1zLpp4XFx7N/2DLEdTE=");
}

TEST(SharedKeySignerTest, ListingPutsSortedQueryParametersInTheResource) {
  SharedKeyInput in;
  in.method = "GET";
  in.account = "acct";
  in.path = "/c";
  in.query = {{"restype", "container"}, {"comp", "list"}, {"prefix", "p"}};
  in.headers = {{"x-ms-version", "2021-04-10"}, {"x-ms-date", kDate}};
  SharedKeyResult r = signSharedKey(in, kKey);
  // Cutting at the account skips the header lines, so only the resource is compared.
  EXPECT_EQ(r.stringToSign.substr(r.stringToSign.find("/acct")), "/acct/c\ncomp:list\nprefix:p\nrestype:container");
  EXPECT_EQ(r.signature, "s1fJwHGDkTIk53q8bmbf2a7v0U8PolE9vy7BYI/JBPQ=");
}

TEST(SharedKeySignerTest, RangedReadSignsTheRangeLineAndTheEncodedPath) {
  SharedKeyInput in;
  in.method = "GET";
  in.account = "acct";
  // The path is given as sent and signed unchanged; the signer must not encode %20 again.
  in.path = "/c/a%20b.bin";
  in.headers = {{"x-ms-date", kDate}, {"x-ms-version", "2021-04-10"}, {"range", "bytes=10-13"}};
  SharedKeyResult r = signSharedKey(in, kKey);
  EXPECT_EQ(r.signature, "nwQRM2RfnZypat0mUPvCDC/rUiy+lFZABj1R40Qn4II=");
}

TEST(SharedKeySignerTest, AZeroContentLengthSignsAsAnEmptyLine) {
  SharedKeyInput in;
  in.method = "PUT";
  in.account = "acct";
  in.path = "/c/empty";
  in.headers = {{"content-length", "0"}, {"x-ms-date", kDate}, {"x-ms-version", "2021-04-10"}};
  // The method, then eleven empty standard-header lines.
  EXPECT_EQ(signSharedKey(in, kKey).stringToSign.substr(0, 3 + 12 + 9), "PUT" + std::string(12, '\n') + "x-ms-date");
}

TEST(HttpDateTest, FormatsDatesWithoutTheLocale) {
  // 2 March 2026, 04:05:06 UTC, a Monday.
  SystemTime t = fromEpochMillis(1772424306000);
  EXPECT_EQ(rfc1123Date(t), "Mon, 02 Mar 2026 04:05:06 GMT");
  EXPECT_EQ(amzDate(t), "20260302T040506Z");
  EXPECT_EQ(rfc1123Date(fromEpochMillis(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The extra 999 milliseconds are cut off, not rounded up to the next second.
  EXPECT_EQ(amzDate(fromEpochMillis(1369353600999)), "20130524T000000Z");
}

TEST(Base64Test, RoundTripsAndRejectsMalformedText) {
  // Lengths 0 to 6 cover each padding case: none, one and two equals signs.
  for (std::string text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::string encoded = base64Encode(toBytes(text));
    EXPECT_EQ(tryBase64Decode(encoded), toBytes(text));
  }
  EXPECT_EQ(base64Encode(toBytes("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64Encode(toBytes("fo")), "Zm8=");
  // Missing padding, a foreign character, too much padding, padding in the middle, a space, and
  // padding in front.
  for (const char* bad : {"Zm8", "Zm9v!mFy", "Z===", "Zm=v", "Zm9v YmFy", "=Zm8"}) {
    EXPECT_EQ(tryBase64Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace corvane
