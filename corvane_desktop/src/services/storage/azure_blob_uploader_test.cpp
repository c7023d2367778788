// AzureBlobUploader against scripted answers: request shapes of the Shared
// Key rules, prefixes, paging and block uploads.

#include "services/storage/azure_blob_uploader.h"

#include <gtest/gtest.h>

#include "net/scripted_http_transport.h"
#include "services/storage/azure_blob_backend.h"
#include "common/base64.h"
#include "services/storage/hmac.h"
#include "services/storage/shared_key_signer.h"
#include "services/storage/storage_log.h"

namespace corvane {
namespace {

// Kept in base64 because the settings take the key in that form; expectedAuthorization decodes it
// again before signing.
const std::string kKey = base64Encode(toBytes("azure-shared-key-for-tests"));

// Each test gets its own script, so the answers queued and the requests recorded belong to that
// test alone.
struct AzureFixture : ::testing::Test {
  std::shared_ptr<ScriptedHttpTransport> script = std::make_shared<ScriptedHttpTransport>();
  AzureBlobUploaderOptions options() {
    AzureBlobUploaderOptions o;
    // The clock is fixed so that the date header, and with it the signature, can be compared:
    // 1772424306000 ms is Mon, 02 Mar 2026 04:05:06 GMT.
    o.clock = [] { return fromEpochMillis(1772424306000); };
    return o;
  }
  AzureBlobSettings settings(std::optional<std::string> prefix = std::nullopt, std::string key = kKey) {
    return AzureBlobSettings{"acct", "c", std::move(key), std::move(prefix), ""};
  }
};

// Recomputes the signature from the request as recorded.
std::string expectedAuthorization(const RecordedRequest& r) {
  UrlParts url = parseUrl(r.url);
  SharedKeyInput in;
  in.method = r.method;
  in.account = "acct";
  in.path = url.path;
  in.query = parseQuery(url.query);
  for (const auto& [name, value] : r.headers) {
    // The Authorization header is the result of the signing and cannot be part of its own input.
    if (name != "Authorization") in.headers.emplace_back(name, value);
  }
  // The transport adds the length of a PUT itself, so the recorded headers lack it although the
  // signature covers it. It is put back here from the body size; requests with other methods are
  // signed without one.
  if (r.method == "PUT") in.headers.emplace_back("content-length", std::to_string(r.body.size()));
  return signSharedKey(in, *tryBase64Decode(kKey)).authorization;
}

TEST_F(AzureFixture, PutSendsABlockBlobSignedWithItsLengthAndType) {
  script->respond(201, {}, {{"Content-MD5", contentMd5(toBytes("hello"))}});
  AzureBlobUploader up(settings("/team-a/"), script, options());
  EXPECT_TRUE(up.putObject("users/u/1.pack", toBytes("hello")));
  RecordedRequest r = script->requests().at(0);
  // The prefix was given as "/team-a/", and its outer slashes must not show up as empty path
  // segments: the path is c/team-a/users, with single slashes.
  EXPECT_EQ(r.url, "https://acct.blob.core.windows.net/c/team-a/users/u/1.pack");
  EXPECT_EQ(r.header("x-ms-blob-type"), "BlockBlob");
  EXPECT_EQ(r.header("x-ms-version"), "2021-04-10");
  EXPECT_EQ(r.header("x-ms-date"), "Mon, 02 Mar 2026 04:05:06 GMT");
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("content-length"), std::nullopt) << "the transport sends the length itself";
  EXPECT_EQ(r.header("authorization"), expectedAuthorization(r));
  EXPECT_EQ(r.body, toBytes("hello"));
}

// A store that refuses writes and still answers reads (a role that may only
// read): the service's reason is noted for the run that words the failure;
// an answer without a body gives the code of its x-ms-error-code header.
TEST_F(AzureFixture, ARefusedWriteNotesTheServicesReasonForTheRunsMessage) {
  const Bytes refusal = toBytes(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>AuthorizationPermissionMismatch</Code><Message>This "
      "request is not authorized to perform this operation using this permission.\nRequestId:1\nTime:2026-03-02"
      "</Message></Error>");
  // The expected text stops at the first line break of the Message element, so the RequestId and
  // Time lines do not reach the user.
  const std::string reason =
      "status 403 AuthorizationPermissionMismatch: This request is not authorized to perform this operation using "
      "this permission.";
  AzureBlobUploader up(settings(), script, options());
  // The result is dropped on purpose: this empties any note left from before, so the one taken
  // below can only come from the refused put.
  takeWriteFailure();
  script->respond(403, refusal);
  EXPECT_FALSE(up.putObject("users/u/1.pack", toBytes("body")));
  EXPECT_EQ(takeWriteFailure(), std::optional<std::string>(reason));

  script->respond(403, refusal);
  EXPECT_EQ(up.readObject("users/u/1.pack").detail, reason);
  // With an empty body the text has the status and the code but no colon and no message.
  script->respond(403, {}, {{"x-ms-error-code", "AuthorizationPermissionMismatch"}});
  EXPECT_EQ(up.readObject("users/u/1.pack").detail, "status 403 AuthorizationPermissionMismatch");
}

TEST_F(AzureFixture, PrefixedListingsPageByMarkerAndReturnKeysFromTheRoot) {
  AzureBlobBackend backend(settings("/team-a/"), script, options());
  // The marker is XML-escaped in the answer and must be decoded before it is encoded for the
  // query: m&amp;2 becomes m&2, then m%262. The empty NextMarker of the second page ends the
  // paging.
  script->respond(200, toBytes("<EnumerationResults><Blobs><Blob><Name>team-a/users/1</Name></Blob></Blobs>"
                               "<NextMarker>m&amp;2</NextMarker></EnumerationResults>"));
  script->respond(200, toBytes("<EnumerationResults><Blobs><Blob><Name>team-a/users/2</Name></Blob></Blobs>"
                               "<NextMarker /></EnumerationResults>"));
  // The store answers with team-a/users/1, but callers get users/1, a key they can pass straight
  // back to the backend.
  EXPECT_EQ(backend.list("users/"), (std::vector<std::string>{"users/1", "users/2"}));
  auto r = script->requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].url, "https://acct.blob.core.windows.net/c?restype=container&comp=list&prefix=team-a%2Fusers%2F");
  EXPECT_EQ(r[1].url,
            "https://acct.blob.core.windows.net/c?restype=container&comp=list&prefix=team-a%2Fusers%2F&marker=m%262");
  EXPECT_EQ(r[0].header("authorization"), expectedAuthorization(r[0]));

  // The first page names a further one, and that one fails with 500, so the listing must report
  // itself incomplete instead of passing off the first page as everything.
  script->respond(200, toBytes("<NextMarker>m</NextMarker>"));
  script->respond(500);
  EXPECT_FALSE(backend.listChecked("users/").complete);
}

TEST_F(AzureFixture, RangesAreSignedAndDeletesOfMissingBlobsSucceed) {
  AzureBlobUploader up(settings(), script, options());
  script->respond(206, toBytes("klmn"));
  EXPECT_EQ(up.getObjectRange("a b.bin", 10, 4), toBytes("klmn"));
  RecordedRequest r = script->requests().at(0);
  EXPECT_EQ(r.url, "https://acct.blob.core.windows.net/c/a%20b.bin");
  // The last byte of an HTTP range is inclusive: offset 10 and length 4 end at 10 + 4 - 1 = 13.
  EXPECT_EQ(r.header("range"), "bytes=10-13");
  EXPECT_EQ(r.header("authorization"), expectedAuthorization(r));

  // A 404 counts as deleted because the blob is gone either way, whereas 403 and 500 leave that
  // open and must give false.
  for (auto [status, expected] : {std::pair{202, true}, {204, true}, {404, true}, {403, false}, {500, false}}) {
    script->respond(status);
    EXPECT_EQ(up.deleteObject("k"), expected) << status;
  }
}

TEST_F(AzureFixture, AKeyThatIsNotBase64FailsBeforeAnythingIsSent) {
  // Construction itself accepts the bad key; the error comes with the first operation that has to
  // sign, and before the transport is used.
  AzureBlobUploader up(settings(std::nullopt, "not base64!"), script, options());
  EXPECT_THROW(up.putObject("k", toBytes("x")), InvalidArgumentError);
  EXPECT_THROW(up.getObject("k"), InvalidArgumentError);
  EXPECT_EQ(script->requestCount(), 0u);
  // The description may end up in logs or on screen, so the key text must not appear in it, not
  // even a malformed one.
  EXPECT_EQ(up.describe().find("not base64"), std::string::npos);
}

TEST_F(AzureFixture, LargeBlobsGoUpAsBlocksThenOneBlockList) {
  AzureBlobUploaderOptions o = options();
  // Ten bytes exceed the threshold of 5 and are cut into blocks of 4: "0123", "4567" and "89".
  // With the block list that makes four requests.
  o.blockThreshold = 5;
  o.blockSize = 4;
  AzureBlobUploader up(settings(), script, o);
  for (int i = 0; i < 3; ++i) script->respond(201);
  script->respond(201);
  const Bytes object = toBytes("0123456789");
  SpanSource source(object);
  EXPECT_TRUE(up.putObjectStream("big", source));
  auto r = script->requests();
  ASSERT_EQ(r.size(), 4u);
  const std::string id0 = base64Encode(toBytes("block-000000"));
  // The id is base64 text that is URI-encoded for the query, while the block list body below
  // carries the plain base64 form.
  EXPECT_EQ(r[0].url, "https://acct.blob.core.windows.net/c/big?comp=block&blockid=" + uriEncode(id0));
  EXPECT_EQ(r[2].body, toBytes("89"));
  EXPECT_EQ(r[3].url, "https://acct.blob.core.windows.net/c/big?comp=blocklist");
  EXPECT_NE(toString(r[3].body).find("<Latest>" + id0 + "</Latest>"), std::string::npos);
  EXPECT_EQ(r[3].header("authorization"), expectedAuthorization(r[3]));

  script->respond(201);
  script->respond(503);
  // A new source is needed, since the first upload has read the other one to its end.
  SpanSource again(object);
  EXPECT_FALSE(up.putObjectStream("big", again));
  // Four requests from the first upload plus two here: the block stored with 201 and the one
  // refused with 503. Neither the third block nor the list follows.
  EXPECT_EQ(script->requestCount(), 6u) << "no block list is committed after a refused block";
}

}  // namespace
}  // namespace corvane
