// What a backup stores is always content that existed, and what a restore
// finds damaged is not inherited by later restore points, through the real
// executable on scratch folders:
//  - a file rewritten in place during the whole backup is reported
//    "<path>: changed while it was read", the run exits 1, and its restore
//    point restores the other files byte-identical without that file;
//  - a piece whose stored bytes were damaged is named by the restore, which
//    records it; the next backup stores that content again, and both the
//    new restore point and the old one then restore byte-identical; in an
//    encrypted set, where the damage shows as a tag that does not verify
//    under the pack's own key, the same;
//  - a pack cut short or emptied is damage like any other: the restore names
//    it and records it, the next backup stores the content again, and both
//    points restore byte-identical;
//  - an index with one byte changed (its records no longer match the pack),
//    on a plain and on an encrypted set, is rebuilt from its pack by the
//    next backup, which says so in one warning line, and every point
//    restores byte-identical;
//  - damage inside one index record that leaves the records in step (a byte
//    of a chunk id, a length raised past the pack's end), on a plain and on
//    an encrypted set, with the file it lists gone from the source, is never
//    recorded against the pack: a restore that proves the index wrong by
//    the pack's bytes (a length) rebuilds it, the next backup checks an
//    index that hides content (an id) against its pack, rebuilds it and
//    says so in one line, and every point restores byte-identical;
//  - a store is never inside what it backs up: `sets create` refuses a
//    folder destination inside a source, or holding one, and a set made
//    before that leaves its store out of every run's scan and says so;
//  - a damaged manifest is counted as a parse error by `restore list`, in
//    text and in JSON, instead of silently shortening the history;
//  - a file whose name the store cannot hold (a backslash) is skipped once
//    per run with its reason and exit code 3, the rest stored;
//  - a destination that refuses the run's pack names the system's reason on
//    the terminal, not only in the run log.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "cli/keystore_encryption_test_fixture.h"
#include "cli/store_check_test_fixture.h"
#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {
namespace {

class StoreIntegrityE2eTest : public CliTest {
 protected:
  // Creates the file set "Docs" of `src` on a local folder store.
  fs::path createSet(const fs::path& src) {
    const fs::path store = folder("store");
    const CliRun run = cli({"sets", "create", "file", "Docs", "--source", src.string(), "--local-path", store.string()});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    return store;
  }
  std::string setId() { return db().getBackupSets().front().id(); }
  // After a restore found precious.txt's piece damaged: the next backup of
  // the intact source stores that content again, and then both restore
  // points restore byte-identical.
  void expectStoredAgainAndBothPointsRestore(const std::string& precious) {
    CliRun run = cli({"backup", "start", "Docs", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_GE(parseJson(run.out)["destinations"][0]["bytes_uploaded"].get<std::int64_t>(),
              static_cast<std::int64_t>(precious.size()))
        << run.out;
    expectEveryPointRestores(2, precious);
  }
  // The set has `count` restore points, and each restores precious.txt and
  // other.txt byte-identical.
  void expectEveryPointRestores(std::size_t count, const std::string& precious) {
    CliRun run = cli({"restore", "list", "Docs", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const Json points = parseJson(run.out)["manifests"];
    ASSERT_EQ(points.size(), count) << run.out;
    for (const Json& point : points) {
      const std::string version = std::to_string(point["version_ts"].get<std::int64_t>());
      SCOPED_TRACE(version);
      const fs::path out = scratch() / ("restored-" + version);
      run = cli({"restore", "run", "Docs", "--output", out.string(), "--version", version});
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_EQ(readFile(out / "Source" / "precious.txt"), precious);
      EXPECT_EQ(readFile(out / "Source" / "other.txt"), "other file\n");
    }
  }
};

constexpr std::size_t kRewritePiece = 256 * 1024;

// The byte every piece of a file holds after `pass` passes of the rewriter.
char passByte(int pass) { return static_cast<char>('A' + pass % 26); }

// Rewrites a file in place, from its start, a piece at a time, until
// stopped: pass p fills every piece with passByte(p). Every state the file
// really goes through is therefore "pieces of this pass, then pieces of the
// pass before"; any other mix is a reading torn by a rewrite.
class InPlaceRewriter {
 public:
  InPlaceRewriter(fs::path path, std::size_t size) : path_(std::move(path)), size_(size), thread_([this] { loop(); }) {}
  ~InPlaceRewriter() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int passes() const { return passes_; }

 private:
  void loop() {
    const int fd = ::open(path_.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (int pass = 1; !stop_; ++pass) {
      const std::string piece(kRewritePiece, passByte(pass));
      for (std::size_t at = 0; at < size_ && !stop_; at += kRewritePiece) {
        if (::pwrite(fd, piece.data(), std::min(kRewritePiece, size_ - at), static_cast<off_t>(at)) < 0) break;
      }
      passes_ = pass;
    }
    ::close(fd);
  }

  fs::path path_;
  std::size_t size_;
  std::atomic<bool> stop_{false};
  std::atomic<int> passes_{0};
  std::thread thread_;
};

// True when `content` is a state the rewriter really left: uniform pieces,
// those of one pass followed by those of the pass before.
bool isARealState(const std::string& content) {
  std::vector<char> pieces;
  for (std::size_t at = 0; at < content.size(); at += kRewritePiece) {
    const std::string piece = content.substr(at, kRewritePiece);
    if (piece.find_first_not_of(piece[0]) != std::string::npos) return false;
    if (pieces.empty() || pieces.back() != piece[0]) pieces.push_back(piece[0]);
  }
  if (pieces.size() == 1) return true;
  return pieces.size() == 2 && (pieces[0] - 'A' + 25) % 26 == pieces[1] - 'A';
}

TEST_F(StoreIntegrityE2eTest, AFileRewrittenDuringTheBackupIsNeverStoredTorn) {
  const fs::path src = folder("Source");
  // Above the whole-read limit (read a piece at a time) and within it.
  const std::vector<std::pair<std::string, std::size_t>> files{{"large.bin", 24u << 20}, {"small.bin", 3u << 20}};
  for (const auto& [name, size] : files) writeFile(src / name, std::string(size, passByte(0)));
  writeFile(src / "steady.txt", "never changes\n");
  createSet(src);

  CliRun run;
  {
    InPlaceRewriter largeWriter(src / "large.bin", files[0].second), smallWriter(src / "small.bin", files[1].second);
    ASSERT_TRUE(waitFor([&] { return largeWriter.passes() > 0 && smallWriter.passes() > 0; },
                        std::chrono::seconds(30)));
    run = cli({"backup", "start", "Docs"});
  }
  // Each rewritten file is either refused with its reason, or stored as a
  // state it really had; never as a reading torn by a rewrite.
  const fs::path out = scratch() / "restored";
  const CliRun restore = cli({"restore", "run", "Docs", "--output", out.string()});
  ASSERT_EQ(restore.exitCode, 0) << restore.out << restore.err;
  EXPECT_EQ(readFile(out / "Source" / "steady.txt"), "never changes\n");
  int refused = 0;
  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    const bool reported = run.out.find("Source/" + name + ": changed while it was read") != std::string::npos;
    const fs::path restored = out / "Source" / name;
    if (reported) {
      ++refused;
      EXPECT_FALSE(fs::exists(restored));
    } else {
      const std::string content = readFile(restored);
      EXPECT_EQ(content.size(), size);
      EXPECT_TRUE(isARealState(content)) << "a torn reading was stored";
    }
  }
  // A file rewritten without pause is refused at least once here, and a run
  // with a refused file is no success, in its exit code and its summary line.
  EXPECT_GE(refused, 1) << run.out;
  EXPECT_EQ(run.exitCode, refused > 0 ? 1 : 0) << run.out << run.err;
  if (refused > 0) {
    EXPECT_EQ(run.out.find("Backup complete"), std::string::npos) << run.out;
    // The run's summary lines are in the command's run log, not on the terminal.
    EXPECT_EQ(run.err.find("BackupOrchestrator: "), std::string::npos) << run.err;
    std::string trail;
    const CliRun logs = cli({"logs", "list", "cli", "--json"});
    ASSERT_EQ(logs.exitCode, 0) << logs.out << logs.err;
    const Json listed = parseJson(logs.out);
    for (const Json& log : listed["logs"]) {
      trail += readFile(log["path"].get<std::string>());
    }
    EXPECT_NE(trail.find(") success=false failed_items=" + std::to_string(refused) + " "), std::string::npos)
        << trail << logs.out;
    EXPECT_EQ(trail.find("success=true"), std::string::npos) << trail;
  }
  EXPECT_EQ(checkFolderStore(scratch() / "store", "local-user", setId()), std::vector<std::string>{});
}

// Flips one byte of the first pack of the store that holds `content`.
void damageStoredCopy(const fs::path& store, const std::string& content) {
  for (const auto& e : fs::recursive_directory_iterator(store)) {
    if (e.path().extension() != ".pack") continue;
    std::string bytes = readFile(e.path());
    const std::size_t at = bytes.find(content);
    if (at == std::string::npos) continue;
    bytes[at + content.size() / 2] ^= 0x01;
    writeFile(e.path(), bytes);
    return;
  }
  ADD_FAILURE() << "no pack holds the content";
}

TEST_F(StoreIntegrityE2eTest, ADamagedPieceFoundByARestoreIsStoredAgainByTheNextBackup) {
  const fs::path src = folder("Source");
  const std::string precious = "precious content that must survive: " + std::string(4000, 'p');
  writeFile(src / "precious.txt", precious);
  writeFile(src / "other.txt", "other file\n");
  const fs::path store = createSet(src);
  CliRun run = cli({"backup", "start", "Docs"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  damageStoredCopy(store, precious);

  // The restore names the damaged file, and says that it was recorded.
  run = cli({"restore", "run", "Docs", "--output", (scratch() / "first").string()});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("Source/precious.txt: IntegrityError: Chunk hash mismatch"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("recorded as such, so the set's next backup stores this content again"), std::string::npos)
      << run.out;
  EXPECT_EQ(readFile(scratch() / "first" / "Source" / "other.txt"), "other file\n");

  // The source is intact: the next backup stores the content again, and the
  // new restore point and the old one both restore byte-identical.
  expectStoredAgainAndBothPointsRestore(precious);
}

// Flips one byte in the middle of the body of the largest pack of the store.
void damageLargestPack(const fs::path& store) {
  fs::path largest;
  for (const auto& e : fs::recursive_directory_iterator(store)) {
    if (e.path().extension() == ".pack" && (largest.empty() || fs::file_size(e.path()) > fs::file_size(largest)))
      largest = e.path();
  }
  ASSERT_FALSE(largest.empty()) << "no pack in the store";
  std::string bytes = readFile(largest);
  bytes[bytes.size() / 2] ^= 0x01;
  writeFile(largest, bytes);
}

TEST_F(StoreIntegrityE2eTest, ADamagedEncryptedPieceIsRecordedAndStoredAgainByTheNextBackup) {
  // Encryption set up as the user does, "Stay unlocked between sessions" on:
  // every command unlocks the key from the machine keystore.
  setUpKeystoreEncryption(db(), "correct horse");
  const fs::path src = folder("Source");
  // The precious file is nearly the whole pack: the middle of the pack lies
  // in its sealed body.
  std::string precious;
  for (int i = 0; precious.size() < 200000; ++i) precious += "precious line " + std::to_string(i) + "\n";
  writeFile(src / "precious.txt", precious);
  writeFile(src / "other.txt", "other file\n");
  const fs::path store = createSet(src);
  CliRun run = cli({"backup", "start", "Docs"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const fs::path manifests = store / "users" / "local-user" / "sets" / setId() / "manifests";
  ASSERT_NE(readFile(fs::directory_iterator(manifests)->path()).find("\"encryption_version\""), std::string::npos)
      << "the set is not encrypted";
  damageLargestPack(store);

  // The restore names the damaged file, and says that it was recorded.
  run = cli({"restore", "run", "Docs", "--output", (scratch() / "first").string()});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const std::size_t named = run.out.find("Source/precious.txt: ");
  ASSERT_NE(named, std::string::npos) << run.out;
  const std::string line = run.out.substr(named, run.out.find('\n', named) - named);
  EXPECT_NE(line.find("recorded as such, so the set's next backup stores this content again"), std::string::npos)
      << line;
  EXPECT_EQ(readFile(scratch() / "first" / "Source" / "other.txt"), "other file\n");
  EXPECT_FALSE(fs::exists(scratch() / "first" / "Source" / "precious.txt"));

  // The source is intact: the next backup stores the content again, and the
  // new restore point and the old one both restore byte-identical.
  expectStoredAgainAndBothPointsRestore(precious);
}

class ShortPackE2eTest : public StoreIntegrityE2eTest, public ::testing::WithParamInterface<std::uintmax_t> {};

TEST_P(ShortPackE2eTest, APackShorterThanItsIndexIsRecordedAndStoredAgain) {
  {
    const std::uintmax_t keptBytes = GetParam();
    const fs::path src = folder("Source");
    const std::string precious = incompressible(300000);
    writeFile(src / "precious.txt", precious);
    writeFile(src / "other.txt", "other file\n");
    const fs::path store = createSet(src);
    CliRun run = cli({"backup", "start", "Docs"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    fs::resize_file(onlyFileEndingWith(store, ".pack"), keptBytes);

    // The restore names the file, says the pack ends before its piece, and
    // that the damage was recorded.
    run = cli({"restore", "run", "Docs", "--output", (scratch() / "first").string()});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::size_t named = run.out.find("Source/precious.txt");
    ASSERT_NE(named, std::string::npos) << run.out;
    const std::string line = run.out.substr(named, run.out.find('\n', named) - named);
    EXPECT_NE(line.find("ends before this piece does"), std::string::npos) << line;
    EXPECT_NE(line.find("recorded as such, so the set's next backup stores this content again"), std::string::npos)
        << line;
    EXPECT_FALSE(fs::exists(scratch() / "first" / "Source" / "precious.txt"));

    // The source is intact: the next backup stores the content again, and
    // the new restore point and the old one both restore byte-identical.
    expectStoredAgainAndBothPointsRestore(precious);
  }
}

// Cut to 100,000 bytes (inside the precious file's piece), and emptied.
INSTANTIATE_TEST_SUITE_P(CutOrEmptied, ShortPackE2eTest, ::testing::Values(std::uintmax_t{100000}, std::uintmax_t{0}));

class MisfitIndexE2eTest : public StoreIntegrityE2eTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MisfitIndexE2eTest, AnIndexThatNoLongerMatchesItsPackIsRebuiltAndEveryPointRestores) {
  {
    const bool encrypted = GetParam();
    if (encrypted) setUpKeystoreEncryption(db(), "correct horse");
    const fs::path src = folder("Source");
    const std::string precious = incompressible(50000);
    writeFile(src / "precious.txt", precious);
    writeFile(src / "other.txt", "other file\n");
    writeFile(src / "third.txt", "a third file, so that the index has a record between two others\n");
    const fs::path store = createSet(src);
    CliRun run = cli({"backup", "start", "Docs"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // One byte of the second record's offset changes: the index still
    // parses, but sends its readers to the wrong bytes of an intact pack.
    const fs::path idx = onlyFileEndingWith(store, ".idx");
    const std::string written = readFile(idx);
    std::string bytes = written;
    bytes[16 + 48 + 32] ^= 0x04;
    writeFile(idx, bytes);

    // A restore through it does not blame the pack.
    run = cli({"restore", "run", "Docs", "--output", (scratch() / "first").string()});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(run.out.find("recorded as such"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("does not match its pack, so the pack is not blamed"), std::string::npos) << run.out;

    // The next backup rebuilds the index from its pack, says so in one
    // warning line, and stores nothing again.
    run = cli({"backup", "start", "Docs", "--json"});
    EXPECT_NE(run.exitCode, 1) << run.out << run.err;
    const Json result = parseJson(run.out);
    EXPECT_EQ(result["destinations"][0]["bytes_uploaded"].get<std::int64_t>(), 0) << run.out;
    EXPECT_NE(run.out.find("was damaged; 1 restore point needs it. It was rebuilt from its pack (3 chunks)"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(readFile(idx), written);
    run = cli({"backup", "start", "Docs"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("was damaged"), std::string::npos) << run.out;

    // Every point restores byte-identical.
    expectEveryPointRestores(3, precious);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, MisfitIndexE2eTest, ::testing::Bool());

// Damage inside one index record that keeps the records in step with one
// another: a byte of a chunk id, or the last record's length raised by 100
// or with its high byte flipped.
enum class RecordDamage { chunkId, lengthRaised, lengthHighByte };

struct RecordDamageCase {
  RecordDamage damage;
  bool encrypted;
};

class RecordDamageE2eTest : public StoreIntegrityE2eTest, public ::testing::WithParamInterface<RecordDamageCase> {};

// The index record (place from 0) that lists `content`'s chunk id; -1 when none does.
int recordListing(const std::string& idx, const std::string& content) {
  const Sha256Digest id = sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  for (std::size_t at = 16, record = 0; at + 48 <= idx.size(); at += 48, ++record) {
    if (std::equal(id.begin(), id.end(), reinterpret_cast<const std::uint8_t*>(idx.data() + at))) {
      return static_cast<int>(record);
    }
  }
  return -1;
}

TEST_P(RecordDamageE2eTest, ADamagedIndexRecordIsRebuiltFromItsPackAndNeverBlamedOnThePack) {
  const RecordDamageCase c = GetParam();
  if (c.encrypted) setUpKeystoreEncryption(db(), "correct horse");
  const fs::path src = folder("Source");
  const std::map<std::string, std::string> files{
      {"precious.txt", incompressible(50000)},
      {"other.txt", "other file\n"},
      {"third.txt", "a third file, so that the index has three records\n"}};
  for (const auto& [name, content] : files) writeFile(src / name, content);
  const fs::path store = createSet(src);
  CliRun run = cli({"backup", "start", "Docs"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  // The damaged record is the precious file's for a chunk id, the last one
  // for a length; the file it lists is then removed from the source, so no
  // later backup can store its content again.
  const fs::path idx = onlyFileEndingWith(store, ".idx");
  const fs::path pack = onlyFileEndingWith(store, ".pack");
  const std::string packBytes = readFile(pack);
  std::string bytes = readFile(idx);
  ASSERT_EQ(bytes.size(), 16u + 3 * 48);
  const std::size_t record = c.damage == RecordDamage::chunkId
                                 ? static_cast<std::size_t>(recordListing(bytes, files.at("precious.txt")))
                                 : 2;
  std::string removed;
  for (const auto& [name, content] : files) {
    if (recordListing(bytes, content) == static_cast<int>(record)) removed = name;
  }
  ASSERT_FALSE(removed.empty());
  const std::size_t at = 16 + 48 * record;
  switch (c.damage) {
    case RecordDamage::chunkId:
      bytes[at + 5] ^= 0x10;
      break;
    case RecordDamage::lengthRaised: {
      std::uint64_t length = 0;
      std::memcpy(&length, bytes.data() + at + 40, 8);
      length += 100;
      std::memcpy(bytes.data() + at + 40, &length, 8);
      break;
    }
    case RecordDamage::lengthHighByte:
      bytes[at + 47] ^= 0x01;
      break;
  }
  writeFile(idx, bytes);
  fs::remove(src / removed);

  // A restore through the damaged index records nothing against the pack.
  const auto damageRecords = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(store)) {
      if (e.path().filename().string().find(".damaged-") != std::string::npos) found.push_back(e.path().string());
    }
    return found;
  };
  run = cli({"restore", "run", "Docs", "--output", (scratch() / "first").string()});
  EXPECT_EQ(run.out.find("recorded as"), std::string::npos) << run.out;
  EXPECT_TRUE(damageRecords().empty()) << run.out;
  if (c.damage != RecordDamage::chunkId) {
    // A length the restore proves wrong by the pack's bytes: the restore
    // rebuilds the index then and there.
    EXPECT_NE(run.out.find("did not match its pack, so the pack is not blamed; the index was rebuilt from the pack"),
              std::string::npos)
        << run.out;
  }

  // A chunk id the restore cannot tell: the next backup finds the index's
  // damage, rebuilds it from its pack and says so in one line. Either way
  // the backup after has nothing to say.
  run = cli({"backup", "start", "Docs"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  if (c.damage == RecordDamage::chunkId) {
    EXPECT_NE(run.out.find("was damaged; 1 restore point needs it. It was rebuilt from its pack (3 chunks)"),
              std::string::npos)
        << run.out;
  } else {
    EXPECT_EQ(run.out.find("was damaged"), std::string::npos) << run.out;
  }
  run = cli({"backup", "start", "Docs"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("was damaged"), std::string::npos) << run.out;
  EXPECT_EQ(readFile(pack), packBytes);

  // Every point restores byte-identical: the first with every file, the
  // later ones without the removed one; and no damage record exists.
  run = cli({"restore", "list", "Docs", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const Json points = parseJson(run.out)["manifests"];
  ASSERT_EQ(points.size(), 3u) << run.out;
  std::int64_t oldest = points[0]["version_ts"].get<std::int64_t>();
  for (const Json& point : points) oldest = std::min(oldest, point["version_ts"].get<std::int64_t>());
  for (const Json& point : points) {
    const std::int64_t version = point["version_ts"].get<std::int64_t>();
    SCOPED_TRACE(version);
    const fs::path out = scratch() / ("restored-" + std::to_string(version));
    run = cli({"restore", "run", "Docs", "--output", out.string(), "--version", std::to_string(version)});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const auto& [name, content] : files) {
      if (version != oldest && name == removed) {
        EXPECT_FALSE(fs::exists(out / "Source" / name));
      } else {
        EXPECT_EQ(readFile(out / "Source" / name), content) << name;
      }
    }
  }
  EXPECT_TRUE(damageRecords().empty());
}

std::string recordDamageCaseName(const ::testing::TestParamInfo<RecordDamageCase>& info) {
  static const char* const kDamage[] = {"ChunkId", "LengthRaised", "LengthHighByte"};
  return std::string(kDamage[static_cast<int>(info.param.damage)]) + (info.param.encrypted ? "Encrypted" : "Plain");
}

INSTANTIATE_TEST_SUITE_P(
    IdOrLengthPlainOrEncrypted, RecordDamageE2eTest,
    ::testing::Values(RecordDamageCase{RecordDamage::chunkId, false}, RecordDamageCase{RecordDamage::chunkId, true},
                      RecordDamageCase{RecordDamage::lengthRaised, false},
                      RecordDamageCase{RecordDamage::lengthRaised, true},
                      RecordDamageCase{RecordDamage::lengthHighByte, false},
                      RecordDamageCase{RecordDamage::lengthHighByte, true}),
    recordDamageCaseName);

TEST_F(StoreIntegrityE2eTest, AStoreIsNeverInsideWhatItBacksUp) {
  const fs::path src = folder("s2");
  writeFile(src / "a.txt", "alpha\n");
  // Refused at creation, both ways round, with the reason.
  struct Case {
    fs::path source;
    fs::path store;
    std::string reason;
  };
  for (const Case& c : {Case{src, src / "store", "is inside the source"},
                        Case{src / "inner", src, "is inside the destination folder"}}) {
    SCOPED_TRACE(c.store.string());
    fs::create_directories(c.source);
    const CliRun run = cli({"sets", "create", "file", "In", "--source", c.source.string(), "--local-path",
                            c.store.string()});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(c.reason), std::string::npos) << run.out;
    EXPECT_TRUE(db().getBackupSets().empty());
  }
  fs::remove_all(src / "inner");

  // A set made before the refusal: every run leaves its store out and says so.
  const fs::path store = src / "store";
  db().saveBackupSet(BackupSet({.id = "7", .name = "Old", .backupType = "file", .includePaths = {src.string()},
                                .destinations = {DestinationConfig(BackupDestination::localPc, store.string())}}));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const CliRun run = cli({"backup", "start", "Old"});
    EXPECT_NE(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("The destination folder " + store.string() + " is inside the source " + src.string() +
                           "; it was left out of this backup"),
              std::string::npos)
        << run.out;
  }
  CliRun run = cli({"restore", "list", "Old", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  for (const Json& point : parseJson(run.out)["manifests"]) {
    EXPECT_EQ(point["file_count"], 1) << point.dump();
    const std::string version = std::to_string(point["version_ts"].get<std::int64_t>());
    const fs::path out = scratch() / ("restored-" + version);
    run = cli({"restore", "run", "Old", "--output", out.string(), "--version", version});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(readFile(out / "s2" / "a.txt"), "alpha\n");
    EXPECT_FALSE(fs::exists(out / "s2" / "store"));
  }
}

TEST_F(StoreIntegrityE2eTest, RestoreListCountsADamagedManifest) {
  const fs::path src = folder("Source");
  const fs::path store = createSet(src);
  for (int run = 0; run < 3; ++run) {
    writeFile(src / "a.txt", "version " + std::to_string(run) + "\n");
    ASSERT_EQ(cli({"backup", "start", "Docs"}).exitCode, 0);
  }
  const fs::path manifests = store / "users" / "local-user" / "sets" / setId() / "manifests";
  std::vector<fs::path> keys;
  for (const auto& e : fs::directory_iterator(manifests)) keys.push_back(e.path());
  ASSERT_EQ(keys.size(), 3u);
  std::sort(keys.begin(), keys.end());
  std::string bytes = readFile(keys[1]);
  bytes[0] ^= 0x01;  // "{" no more: the manifest no longer parses
  writeFile(keys[1], bytes);

  CliRun run = cli({"restore", "list", "Docs"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("  (1 manifest(s) skipped — parse error)\n"), std::string::npos) << run.out;
  run = cli({"restore", "list", "Docs", "--json"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const Json listing = parseJson(run.out);
  EXPECT_EQ(listing["manifests"].size(), 2u) << run.out;
  EXPECT_EQ(listing["parse_error_count"], 1) << run.out;

  // The collection skips its sweep for it; a plain set does not blame a
  // locked key for that, and the run's summary lines stay off the terminal.
  run = cli({"backup", "start", "Docs"});
  EXPECT_NE(run.out.find("  ↳ chunk-gc: skipped sweep — 1 unreadable manifest(s)\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("encryption locked"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("BackupOrchestrator: "), std::string::npos) << run.err;
}

TEST_F(StoreIntegrityE2eTest, RestoreListOfAStoreFolderThatIsGoneSaysSo) {
  const fs::path src = folder("Source");
  writeFile(src / "a.txt", "alpha\n");
  const fs::path store = createSet(src);
  ASSERT_EQ(cli({"backup", "start", "Docs"}).exitCode, 0);
  fs::remove_all(store);
  for (const bool json : {false, true}) {
    std::vector<std::string> args{"restore", "list", "Docs"};
    if (json) args.push_back("--json");
    const CliRun run = cli(args);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("the destination folder " + store.string() + " is missing"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("No restore points found"), std::string::npos) << run.out;
  }
}

TEST_F(StoreIntegrityE2eTest, ANameTheStoreCannotHoldIsSkippedWithItsOwnExitCode) {
  const fs::path src = folder("Source");
  writeFile(src / "plain.txt", "plain\n");
  writeFile(src / "back\\slash.txt", "odd name\n");
  createSet(src);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const CliRun run = cli({"backup", "start", "Docs"});
    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    EXPECT_NE(run.out.find("1 file was skipped: Source/back\\slash.txt: not backed up because it could not be "
                           "restored under this name"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("⚠ Backup complete in "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("1 file skipped: the store cannot hold their names (exit code 3)"), std::string::npos)
        << run.out;
  }
  const fs::path out = scratch() / "restored";
  const CliRun run = cli({"restore", "run", "Docs", "--output", out.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(readFile(out / "Source" / "plain.txt"), "plain\n");
}

TEST_F(StoreIntegrityE2eTest, ANameThatIsNotUtf8IsSkippedOnEveryRunWithItsOwnExitCode) {
  const fs::path src = folder("Source");
  writeFile(src / "plain.txt", "plain\n");
  writeFile(src / (std::string("caf") + '\xE9' + ".txt"), "latin-1 name\n");
  createSet(src);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const CliRun run = cli({"backup", "start", "Docs"});
    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    EXPECT_NE(run.out.find("1 file was skipped: Source/caf\\xE9.txt: not backed up because its name is not valid "
                           "UTF-8"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("⚠ Backup complete in "), std::string::npos) << run.out;
  }
  const fs::path out = scratch() / "restored";
  const CliRun run = cli({"restore", "run", "Docs", "--output", out.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(readFile(out / "Source" / "plain.txt"), "plain\n");
}

TEST_F(StoreIntegrityE2eTest, ARefusedPackNamesTheSystemsReasonOnTheTerminal) {
  const fs::path src = folder("Source");
  writeFile(src / "a.txt", "alpha\n");
  const fs::path store = createSet(src);
  // The folder the packs go to is a file: the destination cannot take one.
  writeFile(store / "users" / "local-user" / "sets" / setId() / "packs", "in the way");
  const CliRun run = cli({"backup", "start", "Docs"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const std::size_t at = run.out.find("Failed to upload pack at users/local-user/sets/" + setId() + "/packs/");
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
  EXPECT_NE(line.find("Not a directory"), std::string::npos) << line;
  EXPECT_NE(line.find("aborting before manifest write"), std::string::npos) << line;
}

}  // namespace
}  // namespace corvane::clitest
