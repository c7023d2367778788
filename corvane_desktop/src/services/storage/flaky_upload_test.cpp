// Uploads in pieces under a flaky network: the S3 peer and Azurite behind
// the test kit's fault-injecting server, through the production transport
// (libcurl with retries). A connection reset while a part of a multipart
// upload, or a block of a block blob, goes out is retried with the piece
// sent again from its start, and the object reads back whole.
#include <gtest/gtest.h>

#include <random>

#include "services/storage/azure_blob_uploader.h"
#include "services/storage/peers_test_fixture.h"
#include "services/storage/s3_uploader.h"
#include "testkit/fault_http_test_fixture.h"

namespace corvane {
namespace {

using namespace corvane::testpeers;
using corvane::testkit::FaultAction;
using corvane::testkit::FaultHttpServer;

Bytes randomBody(std::size_t n) {
  std::mt19937 rng(42);
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(FlakyUploadTest, AMultipartPartResetHalfWayIsSentAgainAndTheObjectReadsBackWhole) {
  FaultHttpServer proxy("127.0.0.1", s3Peer().port());
  S3Settings settings = s3Settings();
  settings.endpoint = proxy.url();
  S3UploaderOptions options;
  options.multipartThreshold = 64 * 1024;
  options.partSize = 48 * 1024;
  S3Uploader uploader(settings, defaultHttpTransport(), options);
  const std::string key = uniqueName("flaky") + "/parts.bin";
  const Bytes body = randomBody(150 * 1024);
  proxy.addRule("PUT", "partNumber=2", FaultAction::resetDuringBody(10000), 1);

  SpanSource source(body);
  EXPECT_TRUE(uploader.putObjectStream(key, source));
  EXPECT_EQ(proxy.count("PUT", "partNumber=2"), 2u);
  EXPECT_EQ(S3Uploader(s3Settings()).getObject(key), body);
}

TEST(FlakyUploadTest, ABlockResetHalfWayIsSentAgainAndTheBlobReadsBackWhole) {
  const std::string container = uniqueName("flaky");
  ASSERT_EQ(createAzureContainer(container), 201);
  FaultHttpServer proxy("127.0.0.1", azurePeer().port());
  AzureBlobSettings settings = azureSettings(container);
  settings.baseAddress = proxy.url() + "/" + kAzureAccount;
  AzureBlobUploaderOptions options;
  options.blockThreshold = 64 * 1024;
  options.blockSize = 48 * 1024;
  AzureBlobUploader uploader(settings, defaultHttpTransport(), options);
  const Bytes body = randomBody(150 * 1024);
  proxy.addRule("PUT", "comp=block&", FaultAction::resetDuringBody(10000), 1);
  proxy.addRule("PUT", "comp=blocklist", FaultAction::resetDuringBody(20), 1);

  SpanSource source(body);
  EXPECT_TRUE(uploader.putObjectStream("blocks.bin", source));
  EXPECT_EQ(proxy.count("PUT", "comp=blocklist"), 2u);
  EXPECT_EQ(AzureBlobUploader(azureSettings(container)).getObject("blocks.bin"), body);
}

}  // namespace
}  // namespace corvane
