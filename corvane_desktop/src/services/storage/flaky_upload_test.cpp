// Uploads in pieces under a flaky network: the S3 peer and Azurite behind
// the test kit's fault-injecting server, through the production transport
// (libcurl with retries). A connection reset while a part of a multipart
// upload, or a block of a block blob, goes out is retried with the piece
// sent again from its start, and the object reads back whole. A lost answer
// to the step that puts the object in place (the multipart completion, the
// block-list commit) leaves the object stored: an exclusive creation takes
// its own bytes as created, never as another writer's.
#include <gtest/gtest.h>

#include <random>

#include "services/storage/azure_blob_backend.h"
#include "services/storage/azure_blob_uploader.h"
#include "services/storage/peers_test_fixture.h"
#include "services/storage/s3_compatible_backend.h"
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

TEST(FlakyUploadTest, ALostAnswerToTheLastStepOfAnUploadInPiecesIsTheWritersOwnObject) {
  const Bytes body = randomBody(150 * 1024);
  const std::string container = uniqueName("lost-commit");
  ASSERT_EQ(createAzureContainer(container), 201);
  FaultHttpServer s3Proxy("127.0.0.1", s3Peer().port());
  FaultHttpServer azureProxy("127.0.0.1", azurePeer().port());
  const std::string s3Prefix = uniqueName("lost-completion");
  S3Settings s3 = s3Settings();
  s3.endpoint = s3Proxy.url();
  AzureBlobSettings azure = azureSettings(container);
  azure.baseAddress = azureProxy.url() + "/" + kAzureAccount;
  S3CompatibleBackend s3Backend(s3, s3Prefix, defaultHttpTransport(),
                                {.multipartThreshold = 64 * 1024, .partSize = 48 * 1024});
  AzureBlobBackend azureBackend(azure, defaultHttpTransport(), {.blockThreshold = 64 * 1024, .blockSize = 48 * 1024});
  s3Proxy.addRule("POST", "uploadId=", FaultAction::forward().loseReply(), 1);
  azureProxy.addRule("PUT", "comp=blocklist", FaultAction::forward().loseReply(), 1);
  const struct {
    const char* label;
    BackupBackend& backend;
    FaultHttpServer& proxy;
    const char* lastStep;
    std::function<std::vector<std::string>()> keys;
  } cases[] = {
      {"S3 multipart completion", s3Backend, s3Proxy, "uploadId=",
       [&] { return S3Uploader(s3Settings()).listObjects(s3Prefix + "/"); }},
      {"Azure block-list commit", azureBackend, azureProxy, "comp=blocklist",
       [&] { return AzureBlobUploader(azureSettings(container)).listObjects(""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SpanSource source(body);
    EXPECT_EQ(c.backend.createStream("packs/1.pack", source), CreateOutcome::created);
    EXPECT_GE(c.proxy.count("", c.lastStep), 2u) << "the last step was sent again";
    EXPECT_EQ(c.backend.get("packs/1.pack"), body);
    EXPECT_EQ(c.keys().size(), 1u);
    // Another writer's bytes under the name are still another writer's.
    const Bytes otherBytes(100 * 1024, 0x5a);
    SpanSource other(otherBytes);
    EXPECT_EQ(c.backend.createStream("packs/1.pack", other), CreateOutcome::taken);
    EXPECT_EQ(c.backend.get("packs/1.pack"), body);
  }
}

}  // namespace
}  // namespace corvane
