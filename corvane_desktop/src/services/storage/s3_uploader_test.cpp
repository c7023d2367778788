// S3Uploader against scripted answers: the request shapes the signing rules
// fix, and the faults a real server will not produce on demand.

#include "services/storage/s3_uploader.h"

#include <gtest/gtest.h>

#include <functional>

#include "net/retrying_http_transport.h"
#include "net/scripted_http_transport.h"
#include "services/storage/cloud_backend.h"
#include "services/storage/proven_put.h"
#include "services/storage/s3_compatible_backend.h"
#include "services/storage/sigv4_signer.h"
#include "services/storage/storage_log.h"

namespace corvane {
namespace {

// What S3 answers a single PUT of `body` that it stored: its MD5 as the ETag.
HttpHeaders storedAnswer(const Bytes& body) { return {{"ETag", "\"" + md5Hex(body) + "\""}}; }

// Both settings() and expectedAuthorization use this value, so the uploader and the check sign
// with one key. The secrecy test searches logs, messages and headers for this exact text.
const std::string kSecret = "s3cr3t/KEY+never-shown-0123456789abcdefgh";

// GoogleTest builds a fresh fixture for each test, so answers and recorded requests do not carry
// over. The script is shared by pointer: the test queues answers and reads requests on the same
// object the uploader sends through. uploader() builds a new S3Uploader at every call, so a test
// that calls it twice gets two uploaders on one script.
struct S3Fixture : ::testing::Test {
  std::shared_ptr<ScriptedHttpTransport> script = std::make_shared<ScriptedHttpTransport>();
  S3UploaderOptions options() {
    S3UploaderOptions o;
    // The time is fixed because it enters the x-amz-date header and the signature. The header
    // check for 20260302T040506Z and the one-day cut-off in the unfinished-uploads test both
    // depend on this value.
    o.clock = [] { return fromEpochMillis(1772424306000); };  // 2026-03-02T04:05:06Z
    return o;
  }
  // The port is in the endpoint on purpose: URLs must keep 9443 while the signed host header must
  // not. Access key, secret and region have to match the ones in expectedAuthorization, or every
  // signature comparison fails.
  S3Settings settings(std::string endpoint = "https://h:9443") {
    return S3Settings{"AKIDTEST", kSecret, std::move(endpoint), "eu-west-1", "bkt"};
  }
  S3Uploader uploader(S3UploaderOptions o) { return S3Uploader(settings(), script, std::move(o)); }
  S3Uploader uploader() { return uploader(options()); }

  // Builds one page of a bucket listing. An empty `next` makes it the last page; otherwise the
  // page is marked truncated and carries the token. Keys go in verbatim, so a caller that wants
  // `&` or `<` in a name must pass it already escaped as XML.
  static std::string listPage(const std::vector<std::string>& keys, const std::string& next = "") {
    std::string xml = "<?xml version=\"1.0\"?><ListBucketResult><Name>bkt</Name><KeyCount>" +
                      std::to_string(keys.size()) + "</KeyCount>";
    for (const auto& k : keys) xml += "<Contents><Key>" + k + "</Key><Size>1</Size></Contents>";
    xml += next.empty() ? "<IsTruncated>false</IsTruncated>"
                        : "<IsTruncated>true</IsTruncated><NextContinuationToken>" + next + "</NextContinuationToken>";
    return xml + "</ListBucketResult>";
  }
};

// Recomputes the signature from what was sent, so the test checks that the
// request on the wire is the one that was signed.
std::string expectedAuthorization(const RecordedRequest& r, const std::string& path, const QueryParams& query) {
  // `path` and `query` are expected decoded, because signV4 does the percent-encoding itself.
  SigV4Input in;
  in.method = r.method;
  in.path = path;
  in.query = query;
  // A header the request does not carry is skipped, so the same helper serves a GET, which has no
  // content-type, and a PUT, which has one. The order of this list does not matter, since signV4
  // sorts by name.
  for (const char* name : {"host", "x-amz-date", "x-amz-content-sha256", "content-type"}) {
    if (auto v = r.header(name)) in.headers.emplace_back(name, *v);
  }
  // The hash is read from the request, not computed from its body, so a matching signature does
  // not prove that the hash fits the body. Tests that care compare this header on its own. Both
  // dereferences need the header to be present.
  in.payloadHash = *r.header("x-amz-content-sha256");
  in.amzDate = *r.header("x-amz-date");
  in.region = "eu-west-1";
  in.service = "s3";
  in.accessKey = "AKIDTEST";
  in.secretKey = kSecret;
  return signV4(in).authorization;
}

// The URL keeps the port while the signed host is only "h". Since expectedAuthorization signs the
// recorded host header, the two checks together tie the signature to the host without its port.
TEST_F(S3Fixture, GetSignsAndSendsTheHostWithoutItsPort) {
  script->respond(200, toBytes("body"));
  EXPECT_EQ(uploader().getObject("users/u/1.pack"), toBytes("body"));
  RecordedRequest r = script->requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url, "https://h:9443/bkt/users/u/1.pack");
  EXPECT_EQ(r.header("host"), "h");
  EXPECT_EQ(r.header("x-amz-date"), "20260302T040506Z");
  EXPECT_EQ(r.header("x-amz-content-sha256"), kEmptyPayloadHash);
  EXPECT_EQ(r.header("authorization"), expectedAuthorization(r, "/bkt/users/u/1.pack", {}));
  // The text ends in a comma and a space, so the list of signed headers must stop at x-amz-date: a
  // further header, such as a content-type on a GET, would fail here.
  EXPECT_NE(r.header("authorization")->find("Credential=AKIDTEST/20260302/eu-west-1/s3/aws4_request, "
                                            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "),
            std::string::npos);
}

TEST_F(S3Fixture, AnEmptyPutSignsTheEmptyHashAndStillSendsItsContentType) {
  // The answer has to carry the MD5 of the empty body. With another ETag the uploader would read
  // the object back before it counted the PUT as stored.
  script->respond(200, {}, storedAnswer({}));
  EXPECT_TRUE(uploader().putObject("k", {}));
  RecordedRequest r = script->requests().at(0);
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.header("x-amz-content-sha256"), kEmptyPayloadHash);
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  // Signed names are in byte order, so content-type comes before host.
  EXPECT_NE(r.header("authorization")->find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date"),
            std::string::npos);
  EXPECT_EQ(r.header("authorization"), expectedAuthorization(r, "/bkt/k", {}));
}

// The key holds a space, a two-byte UTF-8 letter, a plus and a percent sign. They become %20,
// %C3%A4, %2B and %25, while the slash stays a separator. Encoding twice would turn %20 into %2520
// and break both the URL and the signature.
TEST_F(S3Fixture, KeysAreEncodedOnceOnTheWireAndInTheSignature) {
  script->respond(200, {}, storedAnswer(toBytes("x")));
  EXPECT_TRUE(uploader().putObject("a b/\xC3\xA4+%.bin", toBytes("x")));
  RecordedRequest r = script->requests().at(0);
  EXPECT_EQ(r.url, "https://h:9443/bkt/a%20b/%C3%A4%2B%25.bin");
  EXPECT_EQ(r.header("authorization"), expectedAuthorization(r, "/bkt/a b/\xC3\xA4+%.bin", {}));
}

// The first page names a token, so a second request follows with that token percent-encoded:
// "tok/1+=" is sent as tok%2F1%2B%3D. XML entities in keys are decoded before the keys are
// returned, and keys keep the order of the pages.
TEST_F(S3Fixture, ListingFollowsContinuationTokensAcrossPages) {
  script->respond(200, toBytes(listPage({"users/u/1", "users/u/2"}, "tok/1+=")));
  script->respond(200, toBytes(listPage({"users/u/3 &amp; &lt;4&gt;"})));
  EXPECT_EQ(uploader().listObjects("users/u/"),
            (std::vector<std::string>{"users/u/1", "users/u/2", "users/u/3 & <4>"}));
  auto requests = script->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "https://h:9443/bkt?prefix=users%2Fu%2F&list-type=2");
  EXPECT_EQ(requests[1].url, "https://h:9443/bkt?prefix=users%2Fu%2F&list-type=2&continuation-token=tok%2F1%2B%3D");
  // The wire has prefix before list-type, but the canonical query is sorted, so the order given
  // here has no effect on the expected signature.
  EXPECT_EQ(requests[0].header("authorization"),
            expectedAuthorization(requests[0], "/bkt", {{"prefix", "users/u/"}, {"list-type", "2"}}));
}

// A listing cut off halfway must not pass for a complete one, since a caller could take the keys
// it lacks for deleted objects. The checked form says so through `complete` and gives the reason
// in `detail`.
TEST_F(S3Fixture, AListingThatFailsOnAnyPageIsReportedAsFailed) {
  script->respond(200, toBytes(listPage({"a"}, "t1")));
  script->respond(403, toBytes("<Error><Code>AccessDenied</Code></Error>"));
  KeyListing listing = uploader().listObjectsChecked("");
  EXPECT_FALSE(listing.complete);
  EXPECT_EQ(listing.detail, "status 403 AccessDenied");

  // The unchecked form drops the "a" of the first page and returns nothing, so its result alone
  // cannot tell a failed listing from an empty one.
  script->respond(200, toBytes(listPage({"a"}, "t1")));
  script->respond(403);
  EXPECT_TRUE(uploader().listObjects("").empty());

  // Truncated without a token would loop forever.
  script->respond(200, toBytes("<ListBucketResult><Key>a</Key><IsTruncated>true</IsTruncated></ListBucketResult>"));
  EXPECT_FALSE(uploader().listObjectsChecked("").complete);
}

// A store that refuses writes and still answers reads (a bucket policy): the
// service's reason is noted for the run that words the failure, and a
// refused read carries it too.
TEST_F(S3Fixture, ARefusedWriteNotesTheServicesReasonForTheRunsMessage) {
  // The answer has both a code and a message, and the detail joins them as "AccessDenied: Access
  // Denied". With a code alone, as in the listing test, the detail ends after the code.
  const Bytes denied = toBytes("<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Access Denied"
                               "</Message><RequestId>1</RequestId></Error>");
  const Bytes body = toBytes("body");
  const struct {
    const char* label;
    std::function<bool(S3Uploader&)> write;  // queues its answers, then writes
  } cases[] = {
      {"put",
       [&](S3Uploader& up) {
         script->respond(403, denied);
         return up.putObject("users/u/1.pack", body);
       }},
      {"put if absent",
       [&](S3Uploader& up) {
         script->respond(404);  // the probe: nothing there yet
         script->respond(403, denied);
         SpanSource source(body);
         return up.putObjectStreamIfAbsent("users/u/1.pack", source) == S3Uploader::ConditionalPut::stored;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Called only to discard a reason left by an earlier write, so that the one taken after the
    // write belongs to this case.
    takeWriteFailure();
    S3Uploader up = uploader();
    EXPECT_FALSE(c.write(up));
    EXPECT_EQ(takeWriteFailure(), std::optional<std::string>("status 403 AccessDenied: Access Denied"));
  }
  script->respond(403, denied);
  // A refused read returns its reason in the result itself, with the same wording as the note left
  // by a write.
  EXPECT_EQ(uploader().readObject("users/u/1.pack").detail, "status 403 AccessDenied: Access Denied");
}

// Offset 5 and length 10 ask for bytes 5 to 14, the letters f to o. A full 200 answer is cut to
// that range, so it needs at least 15 bytes: the one with 12 counts as absent, as does a 206 that
// ends early. A wider 206 that starts at 5 is trimmed to ten bytes, but one that starts at 0 is a
// failure. Absent means the range is not there; failed means the answer cannot tell.
TEST_F(S3Fixture, RangedReadsTakeOnlyAnswersThatHoldTheRange) {
  const Bytes twenty = toBytes("abcdefghijklmnopqrst");
  struct Case {
    int status;
    Bytes body;
    HttpHeaders headers;
    ObjectStatus expected;
    Bytes bytes;
  } cases[] = {
      {206, toBytes("fghijklmno"), {}, ObjectStatus::found, toBytes("fghijklmno")},
      {200, twenty, {}, ObjectStatus::found, toBytes("fghijklmno")},  // a server that ignores ranges
      {200, Bytes(12, 'x'), {}, ObjectStatus::absent, {}},
      {206, toBytes("fghij"), {}, ObjectStatus::absent, {}},  // the object ends early
      {206, Bytes(twenty.begin() + 5, twenty.end()), {{"Content-Range", "bytes 5-19/20"}}, ObjectStatus::found,
       toBytes("fghijklmno")},  // a widened range
      {206, twenty, {{"Content-Range", "bytes 0-19/20"}}, ObjectStatus::failed, {}},
      {416, {}, {}, ObjectStatus::absent, {}},
      {404, {}, {}, ObjectStatus::absent, {}},
      {403, {}, {}, ObjectStatus::failed, {}},
      {500, {}, {}, ObjectStatus::failed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " with " << c.body.size() << " bytes");
    script->respond(c.status, c.body, c.headers);
    ObjectRead read = uploader().readObjectRange("k", 5, 10);
    EXPECT_EQ(read.status, c.expected);
    if (c.expected == ObjectStatus::found) {
      EXPECT_EQ(read.bytes, c.bytes);
    }
    // The end of an HTTP byte range is inclusive: 5 + 10 - 1 = 14.
    EXPECT_EQ(script->requests().back().header("range"), "bytes=5-14");
  }
  // A length of zero cannot be written as an inclusive range. The result is an empty value, not
  // the nullopt that stands for a missing object.
  EXPECT_EQ(uploader().getObjectRange("k", 5, 0), Bytes{});
  EXPECT_EQ(script->requestCount(), std::size(cases)) << "an empty range sends nothing";
}

// The head of an object of unknown length is one ranged GET from its first
// byte: what came, and whether it is the whole object, told by the
// Content-Range's total (or, without one, by fewer bytes than asked); a
// server that ignores the range sent it whole; an empty object (416) is
// read whole, which costs nothing.
TEST_F(S3Fixture, TheStartOfAnObjectIsOneRangedReadWhateverItsLength) {
  // With ten bytes asked for, ten bytes and a total of 20 are a part, while ten bytes and a total
  // of 10 are the whole object. A total of `*` leaves the length unknown, so a full ten bytes is
  // not taken for whole. A 200 returns all twenty bytes, so a caller must accept more than it
  // asked for.
  const Bytes twenty = toBytes("abcdefghijklmnopqrst");
  const Bytes ten(twenty.begin(), twenty.begin() + 10);
  struct Case {
    int status;
    Bytes body;
    HttpHeaders headers;
    ObjectStatus expected;
    Bytes bytes;
    bool whole;
  } cases[] = {
      {206, ten, {{"Content-Range", "bytes 0-9/20"}}, ObjectStatus::found, ten, false},
      {206, toBytes("abcde"), {{"Content-Range", "bytes 0-4/5"}}, ObjectStatus::found, toBytes("abcde"), true},
      {206, ten, {{"Content-Range", "bytes 0-9/10"}}, ObjectStatus::found, ten, true},
      {206, toBytes("abcde"), {}, ObjectStatus::found, toBytes("abcde"), true},  // fewer than asked: its end
      {206, ten, {{"Content-Range", "bytes 0-9/*"}}, ObjectStatus::found, ten, false},
      {200, twenty, {}, ObjectStatus::found, twenty, true},  // a server that ignores ranges
      {206, ten, {{"Content-Range", "bytes 5-14/20"}}, ObjectStatus::failed, {}, false},
      {404, {}, {}, ObjectStatus::absent, {}, false},
      {403, {}, {}, ObjectStatus::failed, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " with " << c.body.size() << " bytes");
    script->respond(c.status, c.body, c.headers);
    // The difference in the count shows that each of these cases costs exactly one request, the
    // failed ones included.
    const std::size_t before = script->requestCount();
    const ObjectStart start = uploader().readObjectStart("k", 10);
    EXPECT_EQ(script->requestCount(), before + 1);
    EXPECT_EQ(script->requests().back().header("range"), "bytes=0-9");
    EXPECT_EQ(start.read.status, c.expected);
    if (c.expected == ObjectStatus::found) {
      EXPECT_EQ(start.read.bytes, c.bytes);
      EXPECT_EQ(start.whole, c.whole);
    }
  }
  // No byte range fits an empty object, so the ranged read gets a 416. The second answer serves
  // the plain GET that follows, which is what tells an empty object from a missing one.
  script->respond(416);
  script->respond(200, {});
  const ObjectStart empty = uploader().readObjectStart("k", 10);
  EXPECT_EQ(empty.read.status, ObjectStatus::found);
  EXPECT_TRUE(empty.read.bytes.empty());
  EXPECT_TRUE(empty.whole);
  EXPECT_EQ(script->requests().back().header("range"), std::nullopt) << "read whole";
}

// Only a 404 gives nullopt. A refusal throws StorageError, and a transport fault passes through as
// TransportError. readObject reports a transport fault as a failed status with the fault's text
// instead of throwing. Code that treats nullopt as "not stored yet" depends on this split.
TEST_F(S3Fixture, AFailedReadNeverLooksLikeAMissingObject) {
  script->respond(404);
  EXPECT_EQ(uploader().getObject("k"), std::nullopt);
  script->respond(403);
  EXPECT_THROW(uploader().getObject("k"), StorageError);
  script->fail(TransportError::Kind::connect, "connection refused");
  EXPECT_THROW(uploader().getObject("k"), TransportError);
  script->fail(TransportError::Kind::broken, "body cut short");
  ObjectRead read = uploader().readObject("k");
  EXPECT_EQ(read.status, ObjectStatus::failed);
  EXPECT_EQ(read.detail, "body cut short");
}

TEST_F(S3Fixture, TransientFailuresAreRetriedBeforeAnOperationFails) {
  // The retrying transport wraps the same script, so failed attempts are recorded too. A zero
  // delay and a sleep function that does nothing keep the test from waiting.
  auto retrying = std::make_shared<RetryingHttpTransport>(script, RetryPolicy{3, std::chrono::milliseconds(0)},
                                                          [](std::chrono::milliseconds) {});
  S3Uploader up(settings(), retrying, options());
  script->respond(503);
  script->fail(TransportError::Kind::timeout);
  script->respond(200, toBytes("ok"));
  EXPECT_EQ(up.getObject("k"), toBytes("ok"));
  script->respond(500);
  script->respond(200, {}, storedAnswer(toBytes("body")));
  EXPECT_TRUE(up.putObject("k", toBytes("body")));
  auto requests = script->requests();
  // Three attempts for the GET (503, timeout, 200) and two for the PUT (500, 200). The last one is
  // checked for its body, because a retry must send the full content again.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[4].body, toBytes("body"));
}

// Eleven bytes are over the threshold of 10 and split by 4 into "0123", "4567" and "89A", so the
// upload takes five requests: one to start, three parts and one to complete. The upload id is
// decoded from XML and then encoded for the URL, from up&amp;1 to up%261. Part ETags go back with
// their quotes, escaped as XML, in the order of the part numbers.
TEST_F(S3Fixture, LargeObjectsGoUpInPartsAndAFailedPartAbortsTheUpload) {
  S3UploaderOptions o = options();
  o.multipartThreshold = 10;
  o.partSize = 4;
  script->respond(200, toBytes("<InitiateMultipartUploadResult><UploadId>up&amp;1</UploadId></InitiateMultipartUploadResult>"));
  for (int i = 1; i <= 3; ++i) script->respond(200, {}, {{"ETag", "\"e" + std::to_string(i) + "\""}});
  script->respond(200, toBytes("<CompleteMultipartUploadResult><ETag>\"x\"</ETag></CompleteMultipartUploadResult>"));
  const Bytes object = toBytes("0123456789A");
  SpanSource source(object);
  EXPECT_TRUE(uploader(o).putObjectStream("big", source));
  auto r = script->requests();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].method + " " + r[0].url, "POST https://h:9443/bkt/big?uploads=");
  EXPECT_EQ(r[1].url, "https://h:9443/bkt/big?partNumber=1&uploadId=up%261");
  EXPECT_EQ(r[1].body, toBytes("0123"));
  EXPECT_EQ(r[3].body, toBytes("89A"));
  EXPECT_EQ(r[3].header("x-amz-content-sha256"), sha256Hex(toBytes("89A")));
  EXPECT_EQ(toString(r[4].body),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;e1&quot;</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>&quot;e2&quot;</ETag></Part>"
            "<Part><PartNumber>3</PartNumber><ETag>&quot;e3&quot;</ETag></Part></CompleteMultipartUpload>");

  // A refused part aborts the upload; so does a completion that reports an error in a 200.
  script->respond(200, toBytes("<UploadId>u2</UploadId>"));
  // The 500 answers the first part and the 204 answers the abort, so the remaining parts must not
  // be sent once one is refused.
  script->respond(500);
  script->respond(204);
  SpanSource again(object);
  EXPECT_FALSE(uploader(o).putObjectStream("big", again));
  EXPECT_EQ(script->requests().back().method + " " + script->requests().back().url,
            "DELETE https://h:9443/bkt/big?uploadId=u2");

  script->respond(200, toBytes("<UploadId>u3</UploadId>"));
  for (int i = 1; i <= 3; ++i) script->respond(200, {}, {{"ETag", "\"e\""}});
  // The status is 200 here, so the uploader has to read the body of a completion to see that it
  // failed.
  script->respond(200, toBytes("<Error><Code>InternalError</Code></Error>"));
  script->respond(204);
  SpanSource third(object);
  EXPECT_FALSE(uploader(o).putObjectStream("big", third));
  EXPECT_EQ(script->requests().back().method, "DELETE");
}

// Multipart uploads that a dead run left unfinished under the set's prefix
// are aborted once older than the cut-off; newer ones (a live run) stay.
// Scripted: the S3 peer does not list uploads.
TEST_F(S3Fixture, UnfinishedUploadsOlderThanTheCutOffAreAborted) {
  auto upload = [](const std::string& key, const std::string& id, const std::string& initiated) {
    return "<Upload><Key>" + key + "</Key><UploadId>" + id + "</UploadId><Initiated>" + initiated +
           "</Initiated></Upload>";
  };
  script->respond(200, toBytes("<ListMultipartUploadsResult>" +
                               upload("users/u/sets/s/packs/1.pack", "old&amp;1", "2026-02-27T01:00:00.000Z") +
                               upload("users/u/sets/s/packs/2.pack", "new2", "2026-03-02T03:00:00.000Z") +
                               "<IsTruncated>true</IsTruncated><NextKeyMarker>users/u/sets/s/packs/2.pack"
                               "</NextKeyMarker><NextUploadIdMarker>new2</NextUploadIdMarker>"
                               "</ListMultipartUploadsResult>"));
  // Queued between the two pages because the uploads of one page are aborted before the next page
  // is asked for. Answers are handed out in order, so a change to that sequence would mix them up.
  script->respond(204);
  script->respond(200, toBytes("<ListMultipartUploadsResult>" +
                               upload("users/u/sets/s/manifests/3.json", "old3", "2026-03-01T00:00:00.000Z") +
                               "<IsTruncated>false</IsTruncated></ListMultipartUploadsResult>"));
  script->respond(204);
  // The cut-off is one day before the fixed clock, 2026-03-01T04:05:06Z. The uploads of 27
  // February and of 1 March at midnight are older and are aborted; the one of 2 March at 03:00
  // stays. The result counts the aborts, over both pages.
  EXPECT_EQ(uploader().abortUploadsStartedBefore("users/u/sets/s/", fromEpochMillis(1772424306000 - 86400000)), 2);
  auto r = script->requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].method + " " + r[0].url, "GET https://h:9443/bkt?uploads=&prefix=users%2Fu%2Fsets%2Fs%2F");
  EXPECT_EQ(r[1].method + " " + r[1].url, "DELETE https://h:9443/bkt/users/u/sets/s/packs/1.pack?uploadId=old%261");
  // Both markers must be sent on, since one key can have several unfinished uploads and the key
  // alone does not fix the place to resume.
  EXPECT_NE(r[2].url.find("key-marker=users%2Fu%2Fsets%2Fs%2Fpacks%2F2.pack&upload-id-marker=new2"), std::string::npos)
      << r[2].url;
  EXPECT_EQ(r[3].method + " " + r[3].url, "DELETE https://h:9443/bkt/users/u/sets/s/manifests/3.json?uploadId=old3");

  // A server that does not list uploads: nothing aborted, nothing raised.
  script->respond(501);
  EXPECT_EQ(uploader().abortUploadsStartedBefore("users/u/sets/s/", fromEpochMillis(1772424306000)), 0);
}

// Slashes around a prefix are dropped and one is put before the name, so "/backups/" and "K" give
// "backups/K". A prefix of "/" alone stays a slash and gives "/K", which is a different key from
// "K". An empty prefix and no prefix behave alike.
TEST_F(S3Fixture, PrefixesAreNormalisedAndStrippedFromListings) {
  struct Case {
    std::optional<std::string> prefix;
    std::string storedAs;
  } cases[] = {{"/backups/", "backups/K"}, {"a/b", "a/b/K"}, {"/", "/K"}, {"", "K"}, {std::nullopt, "K"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix.value_or("(none)"));
    S3CompatibleBackend backend(settings(), c.prefix, script, options());
    script->respond(200, {}, storedAnswer(toBytes("v")));
    ASSERT_TRUE(backend.put("K", toBytes("v")));
    EXPECT_EQ(script->requests().back().url, "https://h:9443/bkt/" + uriEncode(c.storedAs, true));
    script->respond(200, toBytes(listPage({c.storedAs})));
    EXPECT_EQ(backend.list(""), (std::vector<std::string>{"K"}));
    // A name outside the destination's prefix is no answer to its listing.
    script->respond(200, toBytes(listPage({c.storedAs, "elsewhere/K"})));
    const KeyListing listing = backend.listChecked("");
    // Without a prefix, "elsewhere/K" is an ordinary name and the listing is complete. Under any
    // of the other prefixes here it cannot belong to the answer, so the whole listing counts as
    // incomplete.
    EXPECT_EQ(listing.complete, c.storedAs == "K") << listing.detail;
  }
}

// A PUT answered with a success that names other bytes (an earlier PUT's
// answer, replayed; or a service whose ETag is no MD5) is not taken for
// stored on its word: the object read back decides, and a PUT that did not
// arrive is sent again, a few times, then refused with the reason.
TEST_F(S3Fixture, APutAnsweredForOtherBytesCountsOnlyWhenTheObjectReadsBackAsSent) {
  const Bytes body = toBytes("this write");
  // A well-formed ETag, but the MD5 of different bytes, so it is the comparison with the body that
  // fails and not the parsing.
  const HttpHeaders other = storedAnswer(toBytes("an earlier write"));
  const struct {
    const char* label;
    std::vector<HttpResponse> answers;  // in order: PUT, GET, PUT, ...
    bool stored;
    std::vector<std::string> methods;
  } cases[] = {
      {"stored, its ETag no MD5", {{200, other, {}}, {200, {}, body}}, true, {"PUT", "GET"}},
      {"not there, then stored", {{200, other, {}}, {404, {}, {}}, {200, storedAnswer(body), {}}}, true,
       {"PUT", "GET", "PUT"}},
      {"never there",
       {{200, other, {}}, {404, {}, {}}, {200, other, {}}, {404, {}, {}}, {200, other, {}}, {404, {}, {}}},
       false,
       {"PUT", "GET", "PUT", "GET", "PUT", "GET"}},
      {"the read back fails", {{200, other, {}}, {500, {}, {}}}, false, {"PUT", "GET"}},
  };
  // A mismatched ETag leads to a read back. Equal bytes settle it as stored, and a 404 sends the
  // PUT again, up to three PUTs in all. A read back that fails with 500 ends the attempt at once,
  // because it does not show whether the object is there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new script for each case keeps the recorded methods apart. uploader() reads the member
    // when called, so it picks up the replacement.
    script = std::make_shared<ScriptedHttpTransport>();
    for (const HttpResponse& answer : c.answers) script->respond(answer);
    takeWriteFailure();
    EXPECT_EQ(uploader().putObject("k", body), c.stored);
    std::vector<std::string> methods;
    for (const RecordedRequest& r : script->requests()) methods.push_back(r.method);
    EXPECT_EQ(methods, c.methods);
    const std::optional<std::string> reason = takeWriteFailure();
    // A reason is left exactly when the write fails. The case that succeeds on its second PUT must
    // leave none, or a later message would blame a write that worked.
    EXPECT_EQ(reason.has_value(), !c.stored);
    if (reason) EXPECT_NE(reason->find("is not proven this write's: its ETag"), std::string::npos) << *reason;
  }
}

TEST_F(S3Fixture, SecretsStayOutOfLogsMessagesAndDescriptions) {
  ::testing::internal::CaptureStderr();
  script->respond(403, toBytes("<Error><Code>SignatureDoesNotMatch</Code></Error>"));
  EXPECT_FALSE(uploader().putObject("k", toBytes("x")));
  script->respond(500);
  try {
    uploader().getObject("k");
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).find(kSecret), std::string::npos);
  }
  script->respond(403);
  EXPECT_TRUE(uploader().listObjects("").empty());
  CloudBackend cloud(settings(), script, options());
  script->respond(403);
  EXPECT_TRUE(cloud.list("").empty());
  // This ends the capture that began at the top of the test. The check that something was logged
  // matters, since an empty log would pass the search for the secret without proving anything.
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(logged.empty());
  EXPECT_EQ(logged.find(kSecret), std::string::npos);
  EXPECT_EQ(uploader().describe().find(kSecret), std::string::npos);
  // The authorization header is among these values: it holds the access key and the signature, but
  // must not hold the secret key.
  for (const auto& r : script->requests()) {
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
  }
  EXPECT_EQ(cloud.name(), "Corvane Cloud");
}

// Endpoint and keys are set in the environment, while the bucket is unset so that its build
// default shows. Environment variables belong to the whole process, so the ones set here are
// removed at the end to keep them from other tests.
TEST(S3ConfigTest, BuiltInSettingsComeFromTheEnvironmentOverBuildDefaults) {
  ::setenv("CORVANE_CLOUD_ENDPOINT", "https://cloud.example:8443", 1);
  ::setenv("CORVANE_CLOUD_ACCESS_KEY", "AKIDBUILTIN", 1);
  ::setenv("CORVANE_CLOUD_SECRET_KEY", "builtin-secret", 1);
  ::unsetenv("CORVANE_CLOUD_BUCKET");
  S3Settings s = S3Config::builtInSettings();
  EXPECT_EQ(s.endpoint, "https://cloud.example:8443");
  EXPECT_EQ(s.bucket, "cvbucket");
  EXPECT_EQ(s.accessKey, "AKIDBUILTIN");
  EXPECT_EQ(S3Config::uploader().bucket(), "cvbucket");
  ::unsetenv("CORVANE_CLOUD_ENDPOINT");
  ::unsetenv("CORVANE_CLOUD_ACCESS_KEY");
  ::unsetenv("CORVANE_CLOUD_SECRET_KEY");
}

}  // namespace
}  // namespace corvane
