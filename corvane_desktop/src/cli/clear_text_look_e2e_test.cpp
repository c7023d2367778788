// What a backup without a data key reads of the set's earlier points before
// it stores anything in clear, through the real executable on the S3 peer
// and Azurite behind the test kit's fault-injecting server (which records
// every request and the bytes of each reply):
//  - it looks at every restore point of the set for an encrypted past, but
//    reads only the head of each manifest, with one ranged read, never the
//    whole manifest; and it looks once per run, not once for the set and
//    again in the destination's run;
//  - the newest point's manifest is still read whole, once, by the run that
//    chains on it (its files decide what changed), and the run says so in
//    its log;
//  - the look still refuses: with the key set-up gone, the same run over an
//    encrypted set stores nothing.
#include <algorithm>

#include "cli/keystore_encryption_test_fixture.h"
#include "services/keys/key_files.h"
#include "services/keys/machine_keystore.h"
#include "services/storage/peers_test_fixture.h"
#include "testkit/cli_test_fixture.h"
#include "testkit/fault_http_test_fixture.h"

namespace corvane::clitest {
namespace {

using namespace corvane::testpeers;
using corvane::testkit::FaultHttpServer;
using corvane::testkit::SeenRequest;

// The most a look may read of one manifest: its head.
constexpr std::size_t kHeadBytes = 64 * 1024;

struct CloudPeer {
  std::string label;
  int upstreamPort = 0;
  std::function<std::vector<std::string>(const std::string& url)> options;
};

CloudPeer s3Destination() {
  const std::string prefix = uniqueName("look");
  return {"S3", s3Peer().port(), [prefix](const std::string& url) {
            return s3DestinationOptions(url, prefix);
          }};
}

CloudPeer azureDestination() {
  const std::string container = uniqueName("look");
  EXPECT_EQ(createAzureContainer(container), 201);
  return {"Azure", azurePeer().port(), [container](const std::string& url) {
            return azureDestinationOptions(url, container);
          }};
}

// The reads of one manifest during a run.
struct ManifestReads {
  std::size_t whole = 0;   // GETs without a range
  std::size_t ranged = 0;  // GETs with one
  std::size_t bytes = 0;   // reply bytes of all of them
  std::size_t largestRange = 0;
};

class ClearTextLookE2eTest : public CliTest {
 protected:
  // A source whose manifest runs well past a manifest's head: a few hundred
  // files with long names.
  fs::path makeSource() {
    const fs::path src = folder("Source");
    for (int i = 0; i < 400; ++i) {
      writeFile(src / "a-folder-with-a-rather-long-name" / ("document-with-a-long-file-name-" + std::to_string(i) + ".txt"),
                "content of document " + std::to_string(i) + "\n");
    }
    return src;
  }

  // The manifests' names (the last part of their keys) read by the requests
  // from `from` on, and how.
  static std::map<std::string, ManifestReads> manifestReads(const std::vector<SeenRequest>& seen, std::size_t from) {
    std::map<std::string, ManifestReads> out;
    for (std::size_t i = from; i < seen.size(); ++i) {
      const SeenRequest& r = seen[i];
      if (r.method != "GET" || r.target.find('?') != std::string::npos) continue;
      const std::size_t at = r.target.find("/manifests/");
      if (at == std::string::npos || !r.target.ends_with(".json")) continue;
      ManifestReads& reads = out[r.target.substr(r.target.rfind('/') + 1)];
      const std::string range = r.header("range") + r.header("x-ms-range");
      if (range.empty()) {
        ++reads.whole;
      } else {
        ++reads.ranged;
        reads.largestRange = std::max(reads.largestRange, r.replyBytes);
      }
      reads.bytes += r.replyBytes;
    }
    return out;
  }

  // The stored manifests' names, oldest first, from the listing the CLI gives.
  std::vector<std::string> pointNames(const std::string& set) {
    const CliRun run = cli({"restore", "list", set, "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    std::vector<std::string> out;
    const Json listing = parseJson(run.out);
    EXPECT_FALSE(listing["manifests"].empty()) << run.out;
    for (const Json& m : listing["manifests"]) {
      out.push_back(std::to_string(m["version_ts"].get<std::int64_t>()) + ".json");
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The text of the newest run log of the set `name`.
  std::string newestRunLog(const std::string& name) {
    std::string setId;
    for (const BackupSet& s : db().getBackupSets()) {
      if (s.name() == name) setId = s.id();
    }
    fs::path newest;
    for (const auto& e : fs::recursive_directory_iterator(scratch())) {
      if (!e.is_regular_file() || e.path().parent_path().filename() != "diagnostic-runs") continue;
      if (setId.empty() || !e.path().filename().string().starts_with(setId + "-")) continue;
      if (newest.empty() || e.path().filename().string() > newest.filename().string()) newest = e.path();
    }
    return newest.empty() ? std::string() : readFile(newest);
  }
};

// Four points of a plaintext set on each cloud peer, each manifest a few
// times a head's size; a fifth run changes one file. Before, the look for
// an encrypted past downloaded every manifest whole, once for the set and
// again in the destination's run.
TEST_F(ClearTextLookE2eTest, APlaintextRunReadsOnlyTheHeadOfEachEarlierManifestOnce) {
  const fs::path src = makeSource();
  int n = 0;
  for (const auto& makePeer : {s3Destination, azureDestination}) {
    const CloudPeer peer = makePeer();
    SCOPED_TRACE(peer.label);
    const std::string name = "Docs " + std::to_string(++n);
    FaultHttpServer proxy("127.0.0.1", peer.upstreamPort);
    std::vector<std::string> create{"sets", "create", "file", name, "--source", src.string()};
    const std::vector<std::string> destination = peer.options(proxy.url());
    create.insert(create.end(), destination.begin(), destination.end());
    const CliRun made = cli(create);
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    for (int i = 0; i < 4; ++i) {
      writeFile(src / "changing.txt", "run " + std::to_string(i) + "\n");
      const CliRun run = cli({"backup", "start", name});
      ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    }
    const std::vector<std::string> before = pointNames(name);
    ASSERT_EQ(before.size(), 4u);

    writeFile(src / "changing.txt", "the measured run\n");
    const std::size_t from = proxy.requests().size();
    const CliRun run = cli({"backup", "start", name, "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const Json outcome = parseJson(run.out);
    const std::string own = outcome["destinations"][0]["manifest_key"].get<std::string>();
    const std::string ownName = own.substr(own.rfind('/') + 1);
    const std::map<std::string, ManifestReads> reads = manifestReads(proxy.requests(), from);

    // Every earlier point but the newest: its head once, nothing more.
    std::size_t olderBytes = 0;
    for (std::size_t i = 0; i + 1 < before.size(); ++i) {
      SCOPED_TRACE("point " + before[i]);
      const auto it = reads.find(before[i]);
      ASSERT_NE(it, reads.end()) << "the look reads every point";
      EXPECT_EQ(it->second.whole, 0u);
      EXPECT_EQ(it->second.ranged, 1u);
      EXPECT_LE(it->second.largestRange, kHeadBytes);
      olderBytes += it->second.bytes;
    }
    EXPECT_LE(olderBytes, (before.size() - 1) * kHeadBytes);
    // The newest: read whole once by the run that chains on it (and its head
    // by the look).
    const auto newest = reads.find(before.back());
    ASSERT_NE(newest, reads.end());
    EXPECT_EQ(newest->second.whole, 1u);
    EXPECT_LE(newest->second.ranged, 1u);
    // The run's own point: at most one whole read (retention proving it).
    if (const auto it = reads.find(ownName); it != reads.end()) EXPECT_LE(it->second.whole, 1u);

    // The run chained on the newest point: its log shows the whole read and
    // no failure to load it.
    const std::string log = newestRunLog(name);
    EXPECT_NE(log.find("op=get key=" + own.substr(0, own.rfind('/') + 1) + before.back() + " size="),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("load previous manifest failed"), std::string::npos) << log;
    EXPECT_EQ(pointNames(name).size(), 5u);
  }
}

// The look still refuses: the same set made encrypted, then its key set-up
// gone, and the run stores nothing, with each earlier manifest read no
// further than its head.
TEST_F(ClearTextLookE2eTest, TheHeadOfAnEncryptedManifestStillRefusesThePlaintextRun) {
  setUpKeystoreEncryption(db(), "correct horse");
  const fs::path src = makeSource();
  const CloudPeer peer = s3Destination();
  FaultHttpServer proxy("127.0.0.1", peer.upstreamPort);
  std::vector<std::string> create{"sets", "create", "file", "Sealed", "--source", src.string()};
  const std::vector<std::string> destination = peer.options(proxy.url());
  create.insert(create.end(), destination.begin(), destination.end());
  ASSERT_EQ(cli(create).exitCode, 0);
  for (int i = 0; i < 3; ++i) {
    writeFile(src / "changing.txt", "run " + std::to_string(i) + "\n");
    const CliRun run = cli({"backup", "start", "Sealed"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  }
  const std::vector<std::string> before = pointNames("Sealed");
  ASSERT_EQ(before.size(), 3u);
  // The key set-up gone, as after a reset.
  const EncryptionPaths paths = resolvePaths(std::nullopt);
  fs::remove(paths.verifierPath);
  fs::remove(ServiceScopedKeystore::resolvePath());

  writeFile(src / "changing.txt", "in clear?\n");
  const std::size_t from = proxy.requests().size();
  const CliRun run = cli({"backup", "start", "Sealed"});
  EXPECT_NE(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find("nothing was stored unencrypted"), std::string::npos) << run.out << run.err;
  for (const auto& [manifest, reads] : manifestReads(proxy.requests(), from)) {
    SCOPED_TRACE(manifest);
    EXPECT_EQ(reads.whole, 0u);
    EXPECT_LE(reads.largestRange, kHeadBytes);
  }
  std::size_t writes = 0;
  const std::vector<SeenRequest> seen = proxy.requests();
  for (std::size_t i = from; i < seen.size(); ++i) writes += seen[i].method == "PUT" || seen[i].method == "POST";
  EXPECT_EQ(writes, 0u) << "nothing is written";
}

}  // namespace
}  // namespace corvane::clitest
