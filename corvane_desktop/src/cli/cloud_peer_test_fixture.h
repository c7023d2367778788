#pragma once
// Test support (header only): one kind of cloud destination (the S3 peer or
// Azurite, each in a bucket prefix or container of its own) as the
// command-line tests reach it: the executable through the test kit's
// fault-injecting server, the test itself directly, to look at and change
// what is stored.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/storage/peers_test_fixture.h"

namespace corvane::clitest {

struct Cloud {
  std::string label;
  // The destination options of `sets create` for a destination reached at `url`.
  std::function<std::vector<std::string>(const std::string& url)> options;
  std::function<std::vector<std::string>()> keys;  // every key stored, as the peer names it
  std::function<std::optional<Bytes>(const std::string&)> get;
  std::function<bool(const std::string&, const Bytes&)> put;
  std::function<bool(const std::string&)> remove;
  int upstreamPort = 0;
  // A listing request, and the element that holds one entry of its reply.
  std::string listQuery;
  std::string entry;
};

// The S3 peer, under a bucket prefix of its own named after `tag`.
inline Cloud s3Cloud(const std::string& tag) {
  using namespace corvane::testpeers;
  const std::string prefix = uniqueName(tag);
  return {"S3",
          [prefix](const std::string& url) {
            return std::vector<std::string>{"--dest", "s3-compat", "--s3-endpoint", url, "--s3-bucket", kS3Bucket,
                                            "--s3-access-key", kS3AccessKey, "--s3-secret-key", kS3SecretKey,
                                            "--s3-prefix", prefix};
          },
          [prefix] { return S3Uploader(s3Settings()).listObjects(prefix + "/"); },
          [](const std::string& key) { return S3Uploader(s3Settings()).getObject(key); },
          [](const std::string& key, const Bytes& bytes) { return S3Uploader(s3Settings()).putObject(key, bytes); },
          [](const std::string& key) { return S3Uploader(s3Settings()).deleteObject(key); },
          s3Peer().port(),
          "list-type=2",
          "Contents"};
}

// Azurite, in a container of its own named after `tag`.
inline Cloud azureCloud(const std::string& tag) {
  using namespace corvane::testpeers;
  const std::string container = uniqueName(tag);
  EXPECT_EQ(createAzureContainer(container), 201);
  return {"Azure",
          [container](const std::string& url) {
            return std::vector<std::string>{"--dest", "azure-blob", "--azure-account", kAzureAccount,
                                            "--azure-container", container, "--azure-key", kAzureKey,
                                            "--azure-endpoint", url + "/" + kAzureAccount};
          },
          [container] { return AzureBlobUploader(azureSettings(container)).listObjects(""); },
          [container](const std::string& key) { return AzureBlobUploader(azureSettings(container)).getObject(key); },
          [container](const std::string& key, const Bytes& bytes) {
            return AzureBlobUploader(azureSettings(container)).putObject(key, bytes);
          },
          [container](const std::string& key) { return AzureBlobUploader(azureSettings(container)).deleteObject(key); },
          azurePeer().port(),
          "comp=list",
          "Blob"};
}

}  // namespace corvane::clitest
