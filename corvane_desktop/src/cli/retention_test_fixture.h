#pragma once
// Test support (header only) for the tests that drive retention, the chunk
// collection and restores through the real executable: a set of three small
// files made with `sets create` (its retain_versions set in its row), its
// restore points as `restore list --json` gives them, a restore of one point
// into a fresh folder compared by each file's SHA-256, and the S3 peer and
// Azurite as destinations behind the test kit's fault-injecting server.

#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hashing/content_hasher.h"
#include "services/storage/azure_blob_backend.h"
#include "services/storage/peers_test_fixture.h"
#include "services/storage/s3_compatible_backend.h"
#include "testkit/cli_test_fixture.h"
#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {

// Each file's SHA-256 by its path: what a restore is compared by, readable
// in a failure's message.
inline std::map<std::string, std::string> digests(const FileMap& files) {
  std::map<std::string, std::string> out;
  for (const auto& [path, content] : files) out[path] = hashChunk(toBytes(content));
  return out;
}

class RetentionE2eTest : public CliTest {
 protected:
  void TearDown() override {
    for (const Spawned& s : spawned_) {
      if (::kill(s.pid, 0) == 0) killNow(s);
    }
    CliTest::TearDown();
  }

  // Three small files; readme.txt is the one a failed run cannot read.
  fs::path makeSource(const std::string& name) {
    const fs::path src = folder(name);
    writeFile(src / "readme.txt", "read me\n");
    writeFile(src / "a.bin", randomBytes(6000, 1));
    writeFile(src / "deep" / "c.txt", "deep 0\n");
    return src;
  }
  void createSet(const std::string& name, const fs::path& src, const std::vector<std::string>& destination,
                 std::int64_t retain) {
    std::vector<std::string> create{"sets", "create", "file", name, "--source", src.string()};
    create.insert(create.end(), destination.begin(), destination.end());
    const CliRun run = cli(create);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    db().db().execute("UPDATE backup_sets SET type_metadata = ? WHERE name = ?",
                      {Json{{"retain_versions", retain}}.dump(), name});
  }
  // `count` runs of `backup start`, each with deep/c.txt changed first
  // ("run <i>"): what the source held at each, in order.
  std::vector<FileMap> backUpRuns(const std::string& name, const fs::path& src, int count) {
    std::vector<FileMap> made;
    for (int i = 0; i < count; ++i) {
      writeFile(src / "deep" / "c.txt", "run " + std::to_string(i) + "\n");
      const CliRun run = cli({"backup", "start", name});
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
      made.push_back(filesBelow(src));
    }
    return made;
  }
  std::string setIdOf(const std::string& name) {
    for (const BackupSet& s : db().getBackupSets())
      if (s.name() == name) return s.id();
    ADD_FAILURE() << "no set " << name;
    return "";
  }
  // The set's restore points as `restore list --json` gives them, oldest first.
  std::vector<Json> points(const std::string& name) {
    const CliRun run = cli({"restore", "list", name, "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    std::vector<Json> out;
    if (run.exitCode != 0) return out;
    const Json listing = parseJson(run.out);
    for (const Json& m : listing["manifests"]) out.push_back(m);
    std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
      return a["version_ts"].get<std::int64_t>() < b["version_ts"].get<std::int64_t>();
    });
    return out;
  }
  static std::string version(const Json& point) { return std::to_string(point["version_ts"].get<std::int64_t>()); }
  // Restores one point (by version, or the newest without) into a fresh
  // folder: the files below the source's own folder, and the command's lines.
  std::pair<std::map<std::string, std::string>, CliRun> restored(const std::string& name, const fs::path& src,
                                                                 const std::optional<std::string>& v = std::nullopt) {
    const fs::path out = scratch() / ("restored-" + std::to_string(++restores_));
    std::vector<std::string> args{"restore", "run", name, "--output", out.string()};
    if (v) {
      args.push_back("--version");
      args.push_back(*v);
    }
    CliRun run = cli(args);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    return {digests(filesBelow(out / src.filename())), run};
  }

  std::vector<Spawned> spawned_;
  int restores_ = 0;
};

// One kind of destination: a folder, or a cloud peer behind a proxy.
struct ProofDestination {
  std::string label;
  std::function<std::vector<std::string>(const std::string& url)> options;
  int upstreamPort = 0;  // 0: a folder
  // The store itself, reached without the proxy (a cloud peer only).
  std::function<std::unique_ptr<BackupBackend>()> store;
};

inline ProofDestination proofS3Destination() {
  using namespace corvane::testpeers;
  const std::string prefix = uniqueName("retention");
  return {"S3",
          [prefix](const std::string& url) {
            return s3DestinationOptions(url, prefix);
          },
          s3Peer().port(),
          [prefix] { return std::make_unique<S3CompatibleBackend>(s3Settings(), prefix); }};
}

inline ProofDestination proofAzureDestination() {
  using namespace corvane::testpeers;
  const std::string container = uniqueName("retention");
  EXPECT_EQ(createAzureContainer(container), 201);
  return {"Azure",
          [container](const std::string& url) {
            return azureDestinationOptions(url, container);
          },
          azurePeer().port(),
          [container] { return std::make_unique<AzureBlobBackend>(azureSettings(container)); }};
}

}  // namespace corvane::clitest
