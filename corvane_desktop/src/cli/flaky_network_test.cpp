// Cloud destinations under a flaky network, through the real executable:
// the S3 peer and Azurite behind the test kit's fault-injecting server
// (flipped bytes, resets half-way through an upload, a server that answers
// everything with a web page, one that never answers). After every case
// every restore point restores byte-identical once the network is clean, and
// nothing is recorded as damaged that is not.
#include <openssl/evp.h>

#include <set>

#include "common/base64.h"
#include "hashing/content_hasher.h"
#include "cli/keystore_encryption_test_fixture.h"
#include "services/storage/peers_test_fixture.h"
#include "testkit/cli_test_fixture.h"
#include "testkit/fault_http_test_fixture.h"
#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {
namespace {

using namespace corvane::testpeers;
using corvane::testkit::FaultAction;
using corvane::testkit::FaultHttpServer;

std::string md5Base64(const std::string& body) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(body.data(), body.size(), digest, &length, EVP_md5(), nullptr);
  return base64Encode(ByteSpan(digest, length));
}

// One kind of cloud destination reached through a fault-injecting server.
struct CloudKind {
  std::string label;
  // The `sets create` options for a destination whose address is `url`.
  std::function<std::vector<std::string>(const std::string& url)> options;
  // Every key stored on it (read from the peer directly).
  std::function<std::vector<std::string>()> keys;
  int upstreamPort = 0;
  // An object as stored, by a key keys() gave (read from the peer directly).
  std::function<std::optional<Bytes>(const std::string&)> get = {};
};

class FlakyNetworkTest : public CliTest {
 protected:
  static CloudKind s3Kind() {
    const std::string prefix = uniqueName("flaky");
    return {"S3",
            [prefix](const std::string& url) {
              return s3DestinationOptions(url, prefix);
            },
            [prefix] { return S3Uploader(s3Settings()).listObjects(prefix + "/"); }, s3Peer().port(),
            [](const std::string& key) { return S3Uploader(s3Settings()).getObject(key); }};
  }
  static CloudKind azureKind() {
    const std::string container = uniqueName("flaky");
    EXPECT_EQ(createAzureContainer(container), 201);
    return {"Azure",
            [container](const std::string& url) {
              return azureDestinationOptions(url, container);
            },
            [container] { return AzureBlobUploader(azureSettings(container)).listObjects(""); }, azurePeer().port()};
  }

  // Three files of a few kilobytes: one pack of three bodies per run.
  fs::path makeSource(const std::string& name) {
    const fs::path src = folder(name);
    writeFile(src / "a.bin", randomBytes(6000, 1));
    writeFile(src / "b.txt", std::string(5000, 'b'));
    writeFile(src / "deep/c.bin", randomBytes(7000, 3));
    return src;
  }

  void createSet(const std::string& name, const fs::path& src, const std::vector<std::string>& destination) {
    std::vector<std::string> create{"sets", "create", "file", name, "--source", src.string()};
    create.insert(create.end(), destination.begin(), destination.end());
    CliRun run = cli(create);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  }

  // The set's restore points, oldest first.
  std::vector<std::string> versions(const std::string& name) {
    CliRun run = cli({"restore", "list", name, "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    std::vector<std::string> out;
    if (run.exitCode != 0) return out;
    const Json listing = parseJson(run.out);
    for (const Json& m : listing["manifests"]) out.push_back(std::to_string(m["version_ts"].get<std::int64_t>()));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Restores every point and compares each with what the source held then.
  void expectEveryPointRestores(const std::string& name, const std::vector<FileMap>& points, const fs::path& src) {
    const std::vector<std::string> listed = versions(name);
    ASSERT_EQ(listed.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      const fs::path out = scratch() / ("restored-" + name + "-" + std::to_string(i) + "-" + listed[i]);
      CliRun run = cli({"restore", "run", name, "--output", out.string(), "--version", listed[i]});
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_EQ(filesBelow(out / src.filename()), points[i]) << "point " << i;
    }
  }

  // A set of `name` on `kind` through `proxy`, backed up twice with one
  // file changed between: its source and what each point holds.
  struct TwoPoints {
    fs::path src;
    FileMap first, second;
  };
  TwoPoints twoPoints(const CloudKind& kind, FaultHttpServer& proxy, const std::string& name) {
    TwoPoints out;
    out.src = makeSource("src-" + name);
    createSet(name, out.src, kind.options(proxy.url()));
    EXPECT_EQ(cli({"backup", "start", name}).exitCode, 0);
    out.first = filesBelow(out.src);
    writeFile(out.src / "b.txt", std::string(5000, 'B'));
    EXPECT_EQ(cli({"backup", "start", name}).exitCode, 0);
    out.second = filesBelow(out.src);
    return out;
  }

  static std::vector<std::string> damageRecords(const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const std::string& k : keys)
      if (k.find(".damaged-") != std::string::npos) out.push_back(k);
    return out;
  }
};

// One GET of a pack whose body had a byte flipped on the way: the restore
// reads the piece again, restores it, and records nothing; with the source
// gone, every point still restores.
TEST_F(FlakyNetworkTest, OneFlippedPackReadIsRereadNeverRecordedAsDamage) {
  for (const CloudKind& kind : {s3Kind(), azureKind()}) {
    SCOPED_TRACE(kind.label);
    FaultHttpServer proxy("127.0.0.1", kind.upstreamPort);
    const std::string name = "Flip " + kind.label;
    const auto [src, first, second] = twoPoints(kind, proxy, name);

    proxy.addRule("GET", ".pack", FaultAction::forward().flipByte(-2), 1);
    const fs::path out = scratch() / ("flipped-" + kind.label);
    CliRun run = cli({"restore", "run", name, "--output", out.string()});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(filesBelow(out / src.filename()), second);
    EXPECT_EQ(proxy.count("GET", ".pack") > 1, true) << "the flipped piece was read again";
    EXPECT_EQ(damageRecords(kind.keys()), std::vector<std::string>{});

    fs::remove_all(src);
    expectEveryPointRestores(name, {first, second}, src);
  }
}

// One GET of an index with a byte flipped on the way: in a chunk id (the
// index still parses, in step with its pack) or in its record count (it no
// longer parses). A restore reads the indexes again before it says that any
// data is missing and restores every file; a backup meeting the same
// succeeds and reports no damaged index; nothing is recorded as damaged, and
// with the source gone every point restores.
TEST_F(FlakyNetworkTest, OneFlippedIndexReadIsReadAgainBeforeDataIsSaidMissing) {
  const struct {
    bool azure;
    const char* label;
    long long at;
  } cases[] = {{false, "chunk id", 16 + 5}, {true, "record count", 8}};
  int n = 0;
  for (const auto& flip : cases) {
    {
      const CloudKind kind = flip.azure ? azureKind() : s3Kind();
      SCOPED_TRACE(kind.label + " " + flip.label);
      FaultHttpServer proxy("127.0.0.1", kind.upstreamPort);
      const std::string name = "Index flip " + std::to_string(++n);
      const auto [src, first, second] = twoPoints(kind, proxy, name);

      proxy.addRule("GET", ".idx", FaultAction::forward().flipByte(flip.at), 1);
      const fs::path out = scratch() / ("index-flipped-" + std::to_string(n));
      CliRun run = cli({"restore", "run", name, "--output", out.string()});
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_EQ(filesBelow(out / src.filename()), second);
      EXPECT_GT(proxy.count("GET", ".idx"), 2) << "an index was read again";

      writeFile(src / "new.txt", "a third run");
      proxy.addRule("GET", ".idx", FaultAction::forward().flipByte(flip.at), 1);
      run = cli({"backup", "start", name});
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_NE(run.out.find("✓ Backup complete"), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("was damaged"), std::string::npos) << run.out;
      const FileMap third = filesBelow(src);

      proxy.clearRules();
      EXPECT_EQ(damageRecords(kind.keys()), std::vector<std::string>{});
      fs::remove_all(src);
      expectEveryPointRestores(name, {first, second, third}, src);
    }
  }
}

// A damage record left by one bad read (as made before reads were
// confirmed) heals: with the source gone, the restore reads the recorded
// copy again, restores from it and removes the record.
TEST_F(FlakyNetworkTest, ARecordOfACopyThatReadsBackWholeIsRemoved) {
  const fs::path store = folder("store");
  const fs::path src = makeSource("src-heal");
  createSet("Heal", src, {"--dest", "local", "--local-path", store.string()});
  CliRun run = cli({"backup", "start", "Heal"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const FileMap first = filesBelow(src);
  fs::path pack;
  for (const auto& e : fs::recursive_directory_iterator(store))
    if (e.path().extension() == ".pack") pack = e.path();
  ASSERT_FALSE(pack.empty());
  const std::string content = readFile(src / "a.bin");
  const fs::path record = pack.parent_path() / (pack.stem().string() + ".damaged-" +
                                                toHex(sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()))));
  writeFile(record, "");

  fs::remove_all(src);
  expectEveryPointRestores("Heal", {first}, src);
  EXPECT_FALSE(fs::exists(record));
}

// During a backup, an index read that came back short (a consistent but
// cut answer) with the pack's reads then damaged or refused: the index is
// read again before it is judged, nothing is rebuilt or reported, the stored
// indexes stay byte for byte, and every point restores.
TEST_F(FlakyNetworkTest, AShortIndexReadNeverReplacesTheIndex) {
  const struct {
    const char* label;
    FaultAction packRead;
  } cases[] = {{"flipped pack read", FaultAction::forward().flipByte(-2)},
               {"pack read refused", FaultAction::reply(500, "<Error><Code>InternalError</Code></Error>", "application/xml")}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CloudKind kind = s3Kind();
    FaultHttpServer proxy("127.0.0.1", kind.upstreamPort);
    const std::string name = "Short index " + std::to_string(++n);
    const auto [src, first, second] = twoPoints(kind, proxy, name);
    std::map<std::string, Bytes> indexes;
    for (const std::string& key : kind.keys())
      if (key.ends_with(".idx")) indexes[key] = kind.get(key).value_or(Bytes{});
    ASSERT_EQ(indexes.size(), 2u);
    const Bytes& whole = indexes.begin()->second;
    const std::string cut(whole.begin(), whole.begin() + 64);
    const std::string idxKey = indexes.begin()->first;
    const std::string stem = idxKey.substr(idxKey.rfind('/') + 1, idxKey.size() - idxKey.rfind('/') - 5);

    writeFile(src / "new.txt", "a third run");
    proxy.addRule("GET", stem + ".idx", FaultAction::reply(200, cut, "application/octet-stream"), 1);
    proxy.addRule("GET", stem + ".pack", c.packRead, -1);
    CliRun run = cli({"backup", "start", name});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("✓ Backup complete"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("was damaged"), std::string::npos) << run.out;
    proxy.clearRules();
    for (const auto& [key, bytes] : indexes) EXPECT_EQ(kind.get(key), bytes) << key;
    expectEveryPointRestores(name, {first, second, filesBelow(src)}, src);
  }
}

// An index that is damaged as stored, while every read of its pack is
// damaged on the way: no whole rebuild can be made, so the stored index
// stays as it is and the run is not reported a success; once the network is
// clean the next run rebuilds it whole and every point restores.
TEST_F(FlakyNetworkTest, AnIndexIsNeverReplacedByAPartialRebuild) {
  const CloudKind kind = s3Kind();
  FaultHttpServer proxy("127.0.0.1", kind.upstreamPort);
  const fs::path src = makeSource("src-partial");
  createSet("Partial", src, kind.options(proxy.url()));
  ASSERT_EQ(cli({"backup", "start", "Partial"}).exitCode, 0);
  const FileMap first = filesBelow(src);
  std::string idxKey;
  for (const std::string& key : kind.keys())
    if (key.ends_with(".idx")) idxKey = key;
  ASSERT_FALSE(idxKey.empty());
  const Bytes garbage{'C', 'V', 'I', 'X', 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9};
  ASSERT_TRUE(S3Uploader(s3Settings()).putObject(idxKey, garbage));

  writeFile(src / "new.txt", "a second run");
  proxy.addRule("GET", ".pack", FaultAction::forward().flipByte(-2), -1);
  CliRun run = cli({"backup", "start", "Partial"});
  EXPECT_NE(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("✓ Backup complete"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("left as it is"), std::string::npos) << run.out;
  EXPECT_EQ(kind.get(idxKey), garbage);

  proxy.clearRules();
  writeFile(src / "third.txt", "a third run");
  run = cli({"backup", "start", "Partial"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("It was rebuilt from its pack (3 chunks)"), std::string::npos) << run.out;
  const FileMap third = filesBelow(src);
  fs::remove(src / "third.txt");
  const FileMap second = filesBelow(src);
  fs::remove_all(src);
  const std::vector<std::string> points = versions("Partial");
  ASSERT_EQ(points.size(), 3u);
  expectEveryPointRestores("Partial", {first, second, third}, src);
}

// A connection reset half-way through an upload (the pack, the manifest) is
// retried like any other failed request, the body sent again from its start.
TEST_F(FlakyNetworkTest, AnUploadResetHalfWayIsSentAgain) {
  for (const CloudKind& kind : {s3Kind(), azureKind()}) {
    SCOPED_TRACE(kind.label);
    FaultHttpServer proxy("127.0.0.1", kind.upstreamPort);
    const std::string name = "Reset " + kind.label;
    const fs::path src = makeSource("src-reset-" + kind.label);
    createSet(name, src, kind.options(proxy.url()));
    proxy.addRule("PUT", ".pack", FaultAction::resetDuringBody(4000), 1);
    proxy.addRule("PUT", "/manifests/", FaultAction::resetDuringBody(100), 1);
    CliRun run = cli({"backup", "start", name});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("✓ Backup complete"), std::string::npos) << run.out;
    EXPECT_GE(proxy.count("PUT", ".pack"), 2u);
    EXPECT_GE(proxy.count("PUT", "/manifests/"), 2u);
    expectEveryPointRestores(name, {filesBelow(src)}, src);
  }
}

// What a store holds of the set: manifests, packs and indexes, counted.
struct StoredCounts {
  std::size_t manifests = 0, packs = 0, indexes = 0;
  bool operator==(const StoredCounts&) const = default;
};
std::ostream& operator<<(std::ostream& out, const StoredCounts& c) {
  return out << c.manifests << " manifests, " << c.packs << " packs, " << c.indexes << " indexes";
}
StoredCounts countStored(const std::vector<std::string>& keys) {
  StoredCounts out;
  for (const std::string& key : keys) {
    if (key.find("/manifests/") != std::string::npos && key.ends_with(".json")) ++out.manifests;
    if (key.ends_with(".pack")) ++out.packs;
    if (key.ends_with(".idx")) ++out.indexes;
  }
  return out;
}

// The destination stores a manifest or an index, and its answer is lost on
// the way back: the retry meets "already exists" (Azurite answers 409; the
// S3 peer does not honour If-None-Match, so the proxy answers 412 for it, as
// S3 does). What is there is the run's own write: the run completes with one
// point, nothing is written again under another number, no pack is removed,
// and every point restores.
TEST_F(FlakyNetworkTest, ALostAnswerToAPutIsTheRunsOwnWriteNeverASecondPoint) {
  for (const CloudKind& kind : {s3Kind(), azureKind()}) {
    SCOPED_TRACE(kind.label);
    FaultHttpServer proxy("127.0.0.1", kind.upstreamPort);
    const std::string name = "Lost answer " + kind.label;
    const fs::path src = makeSource("src-lost-answer-" + kind.label);
    createSet(name, src, kind.options(proxy.url()));
    std::vector<FileMap> points;
    for (const std::string object : {"/manifests/", ".idx"}) {
      SCOPED_TRACE(object);
      proxy.addRule("PUT", object, FaultAction::forward().loseReply(), 1);
      if (kind.label == "S3") {
        proxy.addRule("PUT", object,
                      FaultAction::reply(412, "<Error><Code>PreconditionFailed</Code><Message>At least one of the "
                                              "pre-conditions you specified did not hold</Message></Error>",
                                         "application/xml"),
                      1);
      }
      writeFile(src / "changing.txt", "the run that lost the answer to its " + object);
      CliRun run = cli({"backup", "start", name});
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_NE(run.out.find("✓ Backup complete"), std::string::npos) << run.out;
      EXPECT_GE(proxy.count("PUT", object), 2u) << "the write was sent again";
      proxy.clearRules();
      points.push_back(filesBelow(src));
    }
    EXPECT_EQ(countStored(kind.keys()), (StoredCounts{2, 2, 2}));
    fs::remove_all(src);
    expectEveryPointRestores(name, points, src);
  }
}

// The same lost answer, and the first read back of the object after the
// retry then fails (503, on every try of that read): a read that failed
// says nothing of whose the object is. It is read again as any read is;
// the bytes are the run's own, so the run completes with one point, nothing
// is written again under another number, retention (two points) counts no
// run twice and keeps the genuine earlier point, and every point restores.
// S3 and Azure, plain and encrypted.
TEST_F(FlakyNetworkTest, ALostAnswerThenAFailedReadBackIsNeverASecondPoint) {
  const struct {
    bool encrypted;
    bool azure;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  int n = 0;
  for (const auto& c : cases) {
    if (c.encrypted && n == 2) setUpKeystoreEncryption(db(), "correct horse");
    const CloudKind kind = c.azure ? azureKind() : s3Kind();
    SCOPED_TRACE(kind.label + (c.encrypted ? " encrypted" : " plain"));
    FaultHttpServer proxy("127.0.0.1", kind.upstreamPort);
    const std::string name = "Lost and unread " + std::to_string(++n);
    const fs::path src = makeSource("src-lost-unread-" + std::to_string(n));
    createSet(name, src, kind.options(proxy.url()));
    db().db().execute("UPDATE backup_sets SET type_metadata = ? WHERE name = ?",
                      {Json{{"retain_versions", 2}}.dump(), name});
    ASSERT_EQ(cli({"backup", "start", name}).exitCode, 0);
    std::vector<FileMap> points{filesBelow(src)};
    // The manifest for every case, the index for the plain ones.
    for (const std::string object : {"/manifests/", ".idx"}) {
      if (object == ".idx" && c.encrypted) continue;
      SCOPED_TRACE(object);
      std::set<std::string> before;
      for (const std::string& key : kind.keys())
        if (key.find("/manifests/") != std::string::npos) before.insert(key);
      // After the write was sent again, every try of the next read of the
      // object fails; later reads answer.
      auto puts = std::make_shared<int>(0);
      auto failedReads = std::make_shared<int>(0);
      proxy.addHandler([object, puts, failedReads, s3 = !c.azure](
                           const testkit::SeenRequest& request) -> std::optional<FaultAction> {
        if (request.target.find(object) == std::string::npos || request.target.find("comp=list") != std::string::npos ||
            request.target.find("list-type") != std::string::npos) {
          return std::nullopt;
        }
        if (request.method == "PUT" && ++*puts == 1) return FaultAction::forward().loseReply();
        if (request.method == "PUT" && *puts == 2 && s3) {
          return FaultAction::reply(412, "<Error><Code>PreconditionFailed</Code><Message>At least one of the "
                                         "pre-conditions you specified did not hold</Message></Error>",
                                    "application/xml");
        }
        if (request.method == "GET" && *puts >= 2 && *failedReads < 4) {
          ++*failedReads;
          return FaultAction::reply(503, "<Error><Code>ServerBusy</Code><Message>The server is busy.</Message></Error>",
                                    "application/xml");
        }
        return std::nullopt;
      });
      writeFile(src / "changing.txt", "the run whose " + object + " answer was lost and read-back failed");
      CliRun run = cli({"backup", "start", name});
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_NE(run.out.find("✓ Backup complete"), std::string::npos) << run.out;
      EXPECT_EQ(*failedReads, 4) << "the read back failed on every try once";
      proxy.clearRules();
      points.push_back(filesBelow(src));
      // One manifest more, and the newest earlier point still there.
      std::set<std::string> after;
      for (const std::string& key : kind.keys())
        if (key.find("/manifests/") != std::string::npos) after.insert(key);
      EXPECT_EQ(after.size(), 2u);
      EXPECT_TRUE(after.contains(*before.rbegin())) << "the earlier point was pruned";
    }
    fs::remove_all(src);
    expectEveryPointRestores(name, {points.end() - 2, points.end()}, src);
  }
}

// A run killed after its pack went up and before its index did: the next
// run's cleanup removes the pack nothing will index (its run left its lock
// behind, dead), keeps every other, and every point restores.
TEST_F(FlakyNetworkTest, APackLeftWithoutIndexByAKilledRunIsRemovedByTheNextRun) {
  for (const CloudKind& kind : {s3Kind(), azureKind()}) {
    SCOPED_TRACE(kind.label);
    FaultHttpServer proxy("127.0.0.1", kind.upstreamPort);
    const std::string name = "Killed " + kind.label;
    const fs::path src = makeSource("src-killed-" + kind.label);
    createSet(name, src, kind.options(proxy.url()));
    ASSERT_EQ(cli({"backup", "start", name}).exitCode, 0);
    const FileMap first = filesBelow(src);

    writeFile(src / "new.bin", randomBytes(9000, 7));
    proxy.addRule("PUT", ".idx", FaultAction::silent(), 1);
    const Spawned killed = spawnCli({"backup", "start", name}, scratch() / "spawned", "killed-" + kind.label);
    ASSERT_TRUE(waitFor([&] { return proxy.count("PUT", ".idx") >= 2; }, std::chrono::seconds(60)))
        << killed.output();
    killNow(killed);
    ASSERT_EQ(countStored(kind.keys()), (StoredCounts{1, 2, 1}));

    proxy.clearRules();
    writeFile(src / "third.txt", "a third run");
    CliRun run = cli({"backup", "start", name});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(countStored(kind.keys()), (StoredCounts{2, 2, 2}));
    const FileMap third = filesBelow(src);
    fs::remove_all(src);
    expectEveryPointRestores(name, {first, third}, src);
  }
}

// A body the service found damaged on the way (Azure's 400 Md5Mismatch,
// Azurite's 400 InvalidOperation "Provided contentMD5 doesn't match.") is
// sent again like any other transient fault: the run completes.
TEST_F(FlakyNetworkTest, AnAzureUploadRefusedAsDamagedOnTheWayIsSentAgain) {
  const CloudKind kind = azureKind();
  FaultHttpServer proxy("127.0.0.1", kind.upstreamPort);
  const fs::path src = makeSource("src-md5-mismatch");
  createSet("Md5 mismatch", src, kind.options(proxy.url()));
  // Azure's answer, and Azurite's (which names no Md5Mismatch).
  const FaultAction azure = FaultAction::reply(
      400,
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>Md5Mismatch</Code><Message>The MD5 value specified "
      "in the request did not match with the MD5 value calculated by the server.</Message></Error>",
      "application/xml", {{"x-ms-error-code", "Md5Mismatch"}});
  const FaultAction azurite = FaultAction::reply(
      400,
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Error><Code>InvalidOperation</Code><Message>"
      "Provided contentMD5 doesn't match.\nRequestId:1</Message></Error>",
      "application/xml", {{"x-ms-error-code", "InvalidOperation"}});
  std::vector<FileMap> points;
  std::size_t packs = 0;
  for (const FaultAction& mismatch : {azure, azurite}) {
    proxy.clearRules();
    proxy.addRule("PUT", ".pack", mismatch, 1);
    proxy.addRule("PUT", "/manifests/", mismatch, 1);
    const std::size_t before = proxy.count("PUT", ".pack");
    CliRun run = cli({"backup", "start", "Md5 mismatch"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("✓ Backup complete"), std::string::npos) << run.out;
    EXPECT_EQ(proxy.count("PUT", ".pack") - before, 2u);
    points.push_back(filesBelow(src));
    EXPECT_EQ(countStored(kind.keys()), (StoredCounts{++packs, packs, packs}));
    writeFile(src / "b.txt", std::string(5000, static_cast<char>('x' + packs)));
  }
  // A refusal that is no damage on the way is not sent again.
  proxy.clearRules();
  proxy.addRule("PUT", ".pack",
                FaultAction::reply(400,
                                   "<?xml version=\"1.0\"?><Error><Code>InvalidOperation</Code><Message>Invalid "
                                   "operation against a blob snapshot.</Message></Error>",
                                   "application/xml", {{"x-ms-error-code", "InvalidOperation"}}),
                -1);
  const std::size_t before = proxy.count("PUT", ".pack");
  EXPECT_EQ(cli({"backup", "start", "Md5 mismatch"}).exitCode, 1);
  EXPECT_EQ(proxy.count("PUT", ".pack") - before, 1u);
  proxy.clearRules();
  fs::remove_all(src);
  expectEveryPointRestores("Md5 mismatch", points, src);
}

// A set without encryption whose store does not answer its listing (503 on
// every try) is refused in the destination's words, not told to unlock an
// encryption it never had; once the store answers the run completes.
TEST_F(FlakyNetworkTest, APlainSetWhoseListingFailedIsToldWhatTheDestinationAnswered) {
  const CloudKind kind = s3Kind();
  FaultHttpServer proxy("127.0.0.1", kind.upstreamPort);
  const fs::path src = makeSource("src-unlisted");
  createSet("Unlisted", src, kind.options(proxy.url()));
  ASSERT_EQ(cli({"backup", "start", "Unlisted"}).exitCode, 0);
  const FileMap first = filesBelow(src);
  proxy.addHandler([](const testkit::SeenRequest& request) -> std::optional<FaultAction> {
    if (request.method != "GET" || request.target.find("list-type=2") == std::string::npos) return std::nullopt;
    return FaultAction::reply(503, "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message>"
                                   "</Error>",
                              "application/xml");
  });
  writeFile(src / "new.txt", "a second run");
  CliRun run = cli({"backup", "start", "Unlisted"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(run.out.find("✓ Backup complete"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("status 503 SlowDown"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("nlock"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("encrypt"), std::string::npos) << run.out;

  proxy.clearRules();
  run = cli({"backup", "start", "Unlisted"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  expectEveryPointRestores("Unlisted", {first, filesBelow(src)}, src);
}

// Every Azure upload carries the MD5 of its body, so the service refuses a
// body damaged on the way instead of storing it.
TEST_F(FlakyNetworkTest, AzureUploadsCarryTheirBodysMd5) {
  const CloudKind kind = azureKind();
  FaultHttpServer proxy("127.0.0.1", kind.upstreamPort);
  const fs::path src = makeSource("src-md5");
  createSet("Md5", src, kind.options(proxy.url()));
  ASSERT_EQ(cli({"backup", "start", "Md5"}).exitCode, 0);
  std::size_t puts = 0;
  for (const auto& request : proxy.requests()) {
    if (request.method != "PUT") continue;
    ++puts;
    EXPECT_EQ(request.header("content-md5"), md5Base64(request.body)) << request.target;
  }
  EXPECT_GE(puts, 3u);  // at least the pack, its index and the manifest
}

// A server that answers 200 with a web page to everything is named as not
// the storage service at the first step, on both kinds; no run reports a
// point that cannot be listed.
TEST_F(FlakyNetworkTest, AServerThatIsNotTheStorageServiceIsNamedAndNothingIsComplete) {
  FaultHttpServer portal;
  portal.addHandler([](const testkit::SeenRequest&) {
    return FaultAction::reply(200, "<html><body>Welcome to the hotel network</body></html>", "text/html");
  });
  const struct {
    CloudKind kind;
    std::string named;
  } cases[] = {{s3Kind(), "does not answer as S3-compatible storage"},
               {azureKind(), "does not answer as Azure Blob storage"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.label);
    const std::string name = "Portal " + c.kind.label;
    createSet(name, makeSource("src-portal-" + c.kind.label), c.kind.options(portal.url()));
    const std::size_t before = portal.requests().size();
    CliRun run = cli({"backup", "start", name});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(run.out.find("✓"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.named), std::string::npos) << run.out;
    EXPECT_LT(portal.requests().size() - before, 40u);
    run = cli({"restore", "list", name});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(c.named), std::string::npos) << run.out;
  }
}

// A destination that takes the manifest and does not keep it: its answer
// does not name the bytes sent, the run reads it back, finds it missing and
// fails instead of reporting success.
TEST_F(FlakyNetworkTest, AManifestThatDoesNotReadBackFailsTheRun) {
  const CloudKind kind = s3Kind();
  FaultHttpServer proxy("127.0.0.1", kind.upstreamPort);
  const fs::path src = makeSource("src-lost");
  createSet("Lost", src, kind.options(proxy.url()));
  proxy.addRule("PUT", "/manifests/", FaultAction::reply(200, "", ""), -1);
  CliRun run = cli({"backup", "start", "Lost"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(run.out.find("✓ Backup complete"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("the object is not there"), std::string::npos) << run.out;

  // With the network honest again the next run stores a point that restores.
  proxy.clearRules();
  run = cli({"backup", "start", "Lost"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  expectEveryPointRestores("Lost", {filesBelow(src)}, src);
}

// An address without its scheme is refused when the set is made, with the
// form expected, instead of failing the set's first run.
TEST_F(FlakyNetworkTest, AnEndpointWithoutSchemeIsRefusedAtCreation) {
  const fs::path src = makeSource("src-scheme");
  const struct {
    std::vector<std::string> options;
    std::string named;
  } cases[] = {
      {{"--dest", "s3-compat", "--s3-endpoint", "127.0.0.1:34507", "--s3-bucket", "b", "--s3-access-key", "a",
        "--s3-secret-key", "s"},
       "--s3-endpoint \"127.0.0.1:34507\" is not an http:// or https:// address"},
      {{"--dest", "azure-blob", "--azure-account", "a", "--azure-container", "c", "--azure-key", "a2V5",
        "--azure-endpoint", "127.0.0.1:10000/devstoreaccount1"},
       "--azure-endpoint \"127.0.0.1:10000/devstoreaccount1\" is not an http:// or https:// address"},
      {{"--dest", "s3-compat", "--s3-endpoint", "http://:9000", "--s3-bucket", "b", "--s3-access-key", "a",
        "--s3-secret-key", "s"},
       "names no host"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    std::vector<std::string> create{"sets", "create", "file", "Scheme " + std::to_string(++n), "--source", src.string()};
    create.insert(create.end(), c.options.begin(), c.options.end());
    CliRun run = cli(create);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.named), std::string::npos) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find("expected the form https://host[:port]"), std::string::npos);
  }
  EXPECT_TRUE(db().getBackupSets().empty());
}

// A destination that takes the connection and never answers: one line per
// try names the server waited for, and the final message says the time-out.
TEST_F(FlakyNetworkTest, ASilentDestinationIsNamedOnEveryTryAndItsTimeOutSaid) {
  const CloudKind kind = s3Kind();
  FaultHttpServer silent("127.0.0.1", kind.upstreamPort);
  const fs::path src = makeSource("src-silent");
  createSet("Silent", src, kind.options(silent.url()));
  silent.addRule("", "", FaultAction::silent(), -1);
  CliRun run = cli({"backup", "start", "Silent"}, "", {{"CORVANE_HTTP_STALL_TIMEOUT_MS", "1000"}});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const std::string server = "127.0.0.1:" + std::to_string(silent.port());
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_NE(run.err.find(server + " did not answer"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("(try " + std::to_string(attempt) + " of 4"), std::string::npos) << run.err;
  }
  EXPECT_NE(run.out.find("no answer within 1 s"), std::string::npos) << run.out;
  silent.stop();
}

// A storage server whose listing never ends (bytes keep coming, so no
// stall is seen) cannot hold a command for ever nor take its memory: the
// listing ends at its cap and the command says the destination's reply
// was too large.
TEST_F(FlakyNetworkTest, AListingReplyThatNeverEndsEndsTheCommand) {
  for (const CloudKind& kind : {s3Kind(), azureKind()}) {
    SCOPED_TRACE(kind.label);
    FaultHttpServer proxy("127.0.0.1", kind.upstreamPort);
    const std::string name = "Endless " + kind.label;
    const fs::path src = makeSource("src-endless-" + kind.label);
    createSet(name, src, kind.options(proxy.url()));
    ASSERT_EQ(cli({"backup", "start", name}).exitCode, 0);
    proxy.addRule("GET", kind.label == "S3" ? "list-type=2" : "comp=list", FaultAction::forward().endless('<'), -1);
    const Spawned run = spawnCli({"restore", "list", name}, scratch() / "spawned", "endless-" + kind.label);
    EXPECT_EQ(waitExit(run, std::chrono::seconds(60)), 1) << run.output();
    EXPECT_NE(run.output().find("reply is larger than"), std::string::npos) << run.output();
  }
}

// A storage server whose listing pages go round two continuation tokens
// (A, B, A, ...) answers every request at once, so neither the reply cap
// nor a stall ends it: the listing ends when a token comes back, and the
// command names the destination instead of running for ever.
TEST_F(FlakyNetworkTest, AListingWhoseTokensGoRoundEndsTheCommand) {
  for (const CloudKind& kind : {s3Kind(), azureKind()}) {
    SCOPED_TRACE(kind.label);
    const bool s3 = kind.label == "S3";
    FaultHttpServer proxy("127.0.0.1", kind.upstreamPort);
    const std::string name = "Round " + kind.label;
    createSet(name, makeSource("src-round-" + kind.label), kind.options(proxy.url()));
    ASSERT_EQ(cli({"backup", "start", name}).exitCode, 0);
    proxy.addHandler([s3](const testkit::SeenRequest& r) -> std::optional<FaultAction> {
      if (r.method != "GET" || r.target.find(s3 ? "list-type=2" : "comp=list") == std::string::npos) {
        return std::nullopt;
      }
      const bool sentA = r.target.find(s3 ? "continuation-token=A" : "marker=A") != std::string::npos;
      const std::string next = sentA ? "B" : "A";
      return FaultAction::reply(200,
                                s3 ? "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>" +
                                         next + "</NextContinuationToken></ListBucketResult>"
                                   : "<EnumerationResults><Blobs /><NextMarker>" + next +
                                         "</NextMarker></EnumerationResults>",
                                "application/xml");
    });
    const Spawned run = spawnCli({"restore", "list", name}, scratch() / "spawned", "round-" + kind.label);
    EXPECT_EQ(waitExit(run, std::chrono::seconds(30)), 1) << run.output();
    const std::string said = std::string("(1 of set \"") + name + "\"): listing returns to a continuation " +
                             (s3 ? "token" : "marker") + " it already used";
    EXPECT_NE(run.output().find("Could not read destination "), std::string::npos) << run.output();
    EXPECT_NE(run.output().find(said), std::string::npos) << run.output();
  }
}

// A storage server that trickles its answers (8 bytes a second: never a
// stall) cannot hold a restore for hours: each read ends once it moved
// fewer than 4 KiB a second over the stall time, and the restore fails
// naming the trickle, leaving no file behind.
// (One kind and one file: every read is tried four times, each ending after
// a second or two; Azure requests take the same rule.)
TEST_F(FlakyNetworkTest, ACloudReadThatTricklesEndsTheRestore) {
  for (const CloudKind& kind : {s3Kind()}) {
    SCOPED_TRACE(kind.label);
    FaultHttpServer proxy("127.0.0.1", kind.upstreamPort);
    const std::string name = "Trickle " + kind.label;
    const fs::path src = folder("src-trickle-" + kind.label);
    writeFile(src / "a.bin", randomBytes(6000, 1));
    createSet(name, src, kind.options(proxy.url()));
    ASSERT_EQ(cli({"backup", "start", name}).exitCode, 0);
    proxy.addRule("GET", ".pack", FaultAction::forward().trickle(8), -1);
    const fs::path out = scratch() / ("trickled-" + kind.label);
    const auto start = std::chrono::steady_clock::now();
    CliRun run = cli({"restore", "run", name, "--output", out.string()}, "", {{"CORVANE_HTTP_STALL_TIMEOUT_MS", "1000"}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_NE(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find("fewer than 4096 bytes a second for 1 s"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.out.find("✓"), std::string::npos) << run.out;
    EXPECT_TRUE(filesBelow(out).empty());

    // A restore waiting on such a server (the default 60 s window) ends at
    // SIGTERM, without waiting for the read to give up.
    const std::size_t reads = proxy.count("GET", ".pack");
    const fs::path stopped = scratch() / ("stopped-" + kind.label);
    const Spawned waiting =
        spawnCli({"restore", "run", name, "--output", stopped.string()}, scratch() / "spawned", "trickle-sigterm");
    ASSERT_TRUE(waitFor([&] { return proxy.count("GET", ".pack") > reads; }, std::chrono::seconds(30)));
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(waiting.pid, SIGTERM);
    EXPECT_NE(waitExit(waiting, std::chrono::seconds(20)), -1) << waiting.output();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10)) << waiting.output();
    EXPECT_TRUE(filesBelow(stopped).empty());
    proxy.stop();
  }
}

}  // namespace
}  // namespace corvane::clitest
