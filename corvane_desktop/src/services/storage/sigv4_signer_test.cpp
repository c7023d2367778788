#include "services/storage/sigv4_signer.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The published AWS Signature Version 4 examples: the "get-vanilla" cases of
// the SigV4 test suite, and the S3 examples of the S3 API reference (the
// "examplebucket" requests signed with AKIAIOSFODNN7EXAMPLE).
SigV4Input testSuiteRequest() {
  SigV4Input in;
  in.method = "GET";
  in.path = "/";
  in.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  in.payloadHash = kEmptyPayloadHash;
  in.amzDate = "20150830T123600Z";
  in.region = "us-east-1";
  in.service = "service";
  in.accessKey = "AKIDEXAMPLE";
  in.secretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  return in;
}

SigV4Input s3ExampleRequest(std::string method, std::string path) {
  SigV4Input in;
  in.method = std::move(method);
  in.path = std::move(path);
  in.payloadHash = kEmptyPayloadHash;
  in.amzDate = "20130524T000000Z";
  in.region = "us-east-1";
  in.service = "s3";
  in.accessKey = "AKIAIOSFODNN7EXAMPLE";
  in.secretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  in.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                {"x-amz-content-sha256", kEmptyPayloadHash},
                {"x-amz-date", "20130524T000000Z"}};
  return in;
}

TEST(SigV4SignerTest, GetVanillaMatchesTheTestSuite) {
  SigV4Result r = signV4(testSuiteRequest());
  EXPECT_EQ(r.canonicalRequest,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" +
                kEmptyPayloadHash);
  EXPECT_EQ(r.stringToSign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  EXPECT_EQ(r.signature, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  EXPECT_EQ(r.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4SignerTest, GetVanillaQueryOrderKeyCaseSortsParameters) {
  SigV4Input in = testSuiteRequest();
  in.query = {{"Param2", "value2"}, {"Param1", "value1"}};
  SigV4Result r = signV4(in);
  EXPECT_NE(r.canonicalRequest.find("\nParam1=value1&Param2=value2\n"), std::string::npos);
  EXPECT_EQ(r.signature, "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500");
}

TEST(SigV4SignerTest, S3GetObjectExampleWithRange) {
  SigV4Input in = s3ExampleRequest("GET", "/test.txt");
  in.headers.emplace_back("Range", "bytes=0-9");
  SigV4Result r = signV4(in);
  EXPECT_EQ(r.canonicalRequest,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\nx-amz-content-sha256:" +
                kEmptyPayloadHash + "\nx-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n" +
                kEmptyPayloadHash);
  EXPECT_EQ(r.stringToSign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(r.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4SignerTest, S3PutObjectExampleEncodesThePathOnce) {
  SigV4Input in = s3ExampleRequest("PUT", "/test$file.text");
  const std::string bodyHash = sha256Hex(toBytes("Welcome to Amazon S3."));
  ASSERT_EQ(bodyHash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  in.payloadHash = bodyHash;
  in.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                {"x-amz-date", "20130524T000000Z"},
                {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                {"x-amz-content-sha256", bodyHash}};
  SigV4Result r = signV4(in);
  EXPECT_EQ(r.canonicalRequest.substr(0, 22), "PUT\n/test%24file.text\n");
  EXPECT_EQ(r.signedHeaders, "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class");
  EXPECT_EQ(r.signature, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(SigV4SignerTest, S3BucketExamplesSignTheirQueries) {
  SigV4Input lifecycle = s3ExampleRequest("GET", "/");
  lifecycle.query = {{"lifecycle", ""}};
  EXPECT_EQ(signV4(lifecycle).signature, "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");

  SigV4Input list = s3ExampleRequest("GET", "/");
  list.query = {{"prefix", "J"}, {"max-keys", "2"}};
  SigV4Result r = signV4(list);
  EXPECT_NE(r.canonicalRequest.find("\nmax-keys=2&prefix=J\n"), std::string::npos);
  EXPECT_EQ(r.signature, "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(SigV4SignerTest, CanonicalFormsEncodeSlashesInQueriesButNotBetweenPathSegments) {
  SigV4Input in = s3ExampleRequest("GET", "/bucket/users/a b/\xC3\xA4+%.bin");
  in.query = {{"prefix", "users/u/"}, {"list-type", "2"}};
  SigV4Result r = signV4(in);
  EXPECT_EQ(r.canonicalRequest.substr(0, r.canonicalRequest.find('\n', 4) + 1),
            "GET\n/bucket/users/a%20b/%C3%A4%2B%25.bin\n");
  EXPECT_NE(r.canonicalRequest.find("\nlist-type=2&prefix=users%2Fu%2F\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane
