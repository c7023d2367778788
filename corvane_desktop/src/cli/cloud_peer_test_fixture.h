#pragma once
// Test support (header only): one kind of cloud destination (the S3 peer or
// Azurite, each in a bucket prefix or container of its own) as the
// command-line tests reach it: the executable through the test kit's
// fault-injecting server, the test itself directly, to look at and change
// what is stored; and the command-line test of file sets stored there, which
// makes sets and checks that every point restores what its run read.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/storage/peers_test_fixture.h"
#include "testkit/cli_test_fixture.h"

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
            return s3DestinationOptions(url, prefix);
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
            return azureDestinationOptions(url, container);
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

class CloudSetTest : public CliTest {
 protected:
  // Makes the file set `name` of `src` at `destination` (options of `sets
  // create`) and returns its id.
  std::string createSet(const std::string& name, const fs::path& src, const std::vector<std::string>& destination) {
    std::vector<std::string> create{"sets", "create", "file", name, "--source", src.string()};
    create.insert(create.end(), destination.begin(), destination.end());
    const CliRun run = cli(create);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const BackupSet& set : db().getBackupSets()) {
      if (set.name() == name) return set.id();
    }
    ADD_FAILURE() << "set " << name << " not created";
    return "";
  }

  // The set's restore points as `restore list` gives them, oldest first.
  std::vector<std::string> versions(const std::string& name) {
    const CliRun run = cli({"restore", "list", name, "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    std::vector<std::string> out;
    if (run.exitCode != 0) return out;
    const Json listing = parseJson(run.out);
    for (const Json& m : listing["manifests"]) {
      out.push_back(std::to_string(m["version_ts"].get<std::int64_t>()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every point of the set, oldest first, restores exactly `points`.
  void expectEveryPointRestores(const std::string& name, const std::vector<FileMap>& points, const fs::path& src) {
    const std::vector<std::string> listed = versions(name);
    ASSERT_EQ(listed.size(), points.size()) << name;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const fs::path out = scratch() / ("restored-" + std::to_string(++restores_));
      const CliRun run = cli({"restore", "run", name, "--output", out.string(), "--version", listed[i]});
      EXPECT_EQ(run.exitCode, 0) << name << " point " << i << ": " << run.out << run.err;
      EXPECT_EQ(filesBelow(out / src.filename()), points[i]) << name << " point " << i;
    }
  }

 private:
  int restores_ = 0;
};

}  // namespace corvane::clitest
