#include "services/backup/previous_manifest.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "encryption/aes_gcm_encryptor.h"
#include "models/json_reading.h"
#include "services/backup/backup_test_fixture.h"
#include "services/backup/file_manifest.h"
#include "services/backup/previous_manifest_stream.h"
#include "services/storage/local_backend.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using backup_testing::ScratchFolder;

std::string compactManifest() {
  static std::vector<std::string> paths;
  static std::vector<std::string> relative;
  const std::vector<std::string> names = {"plain.txt", "quote \" and \\ back", "tab\tline\x01", "caf\xC3\xA9",
                                          "x},{\"path\":y"};
  paths.clear();
  relative.clear();
  for (int i = 0; i < 90; ++i) {
    relative.push_back("root/d" + std::to_string(i % 4) + "/" + names[i % names.size()] + std::to_string(i % 40));
    paths.push_back("/data/" + relative.back());
  }
  std::vector<FileManifestEntry> entries;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    FileManifestEntry e;
    e.path = paths[i];
    e.relativePath = relative[i];  // repeated paths: the later entry replaces the earlier in its place
    for (std::size_t b = 0; b < e.hash.size(); ++b) e.hash[b] = static_cast<std::uint8_t>(i * 7 + b);
    e.size = static_cast<std::int64_t>(i) * 4096 + 3;
    e.modifiedAtMs = 1774745000000 + static_cast<std::int64_t>(i) * 60013;  // across the March clock change
    entries.push_back(e);
  }
  FileManifestHeader header{.backupSetId = "set",
                            .backupSetName = "Set ,\"files\":[",
                            .userId = "u",
                            .startedAt = "2026-01-01T00:00:00.000",
                            .completedAt = "2026-01-01T00:01:00.000",
                            .includePaths = {"/data/root"},
                            .destinationId = "local_pc",
                            .destinationPath = std::nullopt};
  return fileManifestJson(header, entries);
}

void expectSameIndex(const PreviousManifestIndex& a, const PreviousManifestIndex& b) {
  ASSERT_EQ(a.files().size(), b.files().size());
  for (std::size_t i = 0; i < a.files().size(); ++i) {
    SCOPED_TRACE(i);
    const PreviousFile& x = a.files()[i];
    const PreviousFile& y = b.files()[i];
    EXPECT_EQ(x.relativePath, y.relativePath);
    EXPECT_EQ(x.hash, y.hash);
    EXPECT_EQ(x.size, y.size);
    EXPECT_EQ(x.modifiedAt, y.modifiedAt);
    EXPECT_EQ(b.find(x.relativePath), &y);
  }
}

// A manifest as the backup writes it is read by the fast reader; the same
// manifest with spaces goes through the JSON event reader. Both must give
// the same index, plain and body-encrypted alike.
TEST(PreviousManifestTest, CompactAndSpacedManifestsGiveTheSameIndex) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  ScratchFolder scratch;
  LocalBackend backend(scratch.root() / "dest", "Local Folder");
  const std::string compact = compactManifest();
  const std::string spaced = Json::parse(compact).dump(1);
  const Bytes key(32, 0x42);
  auto encryptor = createAesGcmEncryptor(key);
  const KdfParams kdf = KdfParams::owasp2024Default(Bytes(16, 0x5a));
  struct Stored {
    const char* prefix;
    std::string text;
  };
  const std::vector<Stored> stored = {
      {"compact/", compact},
      {"spaced/", spaced},
      {"compact-encrypted/", encryptedManifestEnvelope(compact, key, kdf, Bytes(60, 0xc3))},
      {"spaced-encrypted/", Json::parse(encryptedManifestEnvelope(spaced, key, kdf, Bytes(60, 0xc3))).dump(1)},
  };
  std::vector<PreviousManifest> loaded;
  for (const Stored& s : stored) {
    SCOPED_TRACE(s.prefix);
    backend.put(std::string(s.prefix) + "1767225600000.json", toBytes(s.text));
    PreviousManifestLog log;
    loaded.push_back(loadPreviousManifest(backend, s.prefix, encryptor.get(), log));
    EXPECT_EQ(loaded.back().key, std::string(s.prefix) + "1767225600000.json");
    EXPECT_EQ(loaded.back().encrypted, std::string(s.prefix).find("encrypted") != std::string::npos);
  }
  ASSERT_EQ(loaded[0].index.files().size(), 90u - 50u);  // 40 distinct names
  for (std::size_t i = 1; i < loaded.size(); ++i) {
    SCOPED_TRACE(stored[i].prefix);
    expectSameIndex(loaded[0].index, loaded[i].index);
  }
  ::unsetenv("TZ");
  ::tzset();
}

// A manifest in the backup's form but wrong inside fails as before: the
// JSON event reader gives the error and an empty index.
TEST(PreviousManifestTest, CompactManifestsWithABadEntryFailAsBefore) {
  ScratchFolder scratch;
  LocalBackend backend(scratch.root() / "dest", "Local Folder");
  const std::string good = R"({"path":"/a","relative_path":"a","hash":"ab","size":1,"modified_at":"2026-01-02T03:04:05.000","storage_key":"ab"})";
  const std::string badTime = R"({"path":"/b","relative_path":"b","hash":"ab","size":1,"modified_at":"soon","storage_key":"ab"})";
  backend.put("bad/1767225600000.json", toBytes(R"({"v":1,"files":[)" + good + "," + badTime + "]}"));
  PreviousManifestLog log;
  const PreviousManifest loaded = loadPreviousManifest(backend, "bad/", nullptr, log);
  EXPECT_TRUE(loaded.index.empty());
  EXPECT_EQ(loaded.key, "bad/1767225600000.json");
}

// The index copies the paths it is given into blocks of its own: views
// handed out stay valid and findable while the table grows and after the
// index moves, whatever the paths' lengths (one longer than a block, empty),
// and a repeated path replaces the earlier file in its place.
TEST(PreviousManifestTest, IndexKeepsItsOwnPathsThroughGrowthAndMoves) {
  PreviousManifestIndex index;
  std::vector<std::string> paths;
  for (int i = 0; i < 5000; ++i) paths.push_back("root/d" + std::to_string(i % 7) + "/f" + std::to_string(i));
  paths.push_back(std::string(300 * 1024, 'L'));
  paths.push_back("");
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string transient = paths[i];  // gone once added
    index.add(PreviousFile{transient, std::nullopt, static_cast<std::int64_t>(i), {}});
  }
  index.add(PreviousFile{std::string("root/d3/f10"), std::nullopt, -1, {}});
  PreviousManifestIndex moved = std::move(index);
  ASSERT_EQ(moved.files().size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(i);
    const PreviousFile* found = moved.find(paths[i]);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(moved.positionOf(found), i);
    EXPECT_EQ(found->relativePath, paths[i]);
    EXPECT_EQ(found->size, paths[i] == "root/d3/f10" ? -1 : static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(moved.find("root/d3/f1"), nullptr);
  EXPECT_EQ(moved.find("root/d3/f100000"), nullptr);
}

// A folder destination that may keep an object's size to itself (then every
// manifest is read whole), claim another size, or fail its nth ranged read.
class SizedBackend : public BackupBackend {
 public:
  explicit SizedBackend(const fs::path& root) : real_(root, "Local Folder") {}
  std::string name() const override { return real_.name(); }
  KeyListing listChecked(const std::string& prefix) override { return real_.listChecked(prefix); }
  ObjectRead read(const std::string& key) override {
    ++wholeReads;
    return real_.read(key);
  }
  ObjectRead readRangeInto(const std::string& key, std::int64_t offset, std::span<std::uint8_t> out) override {
    if (++rangedReads == failRangedRead) return ObjectRead::failed("disk unplugged");
    return real_.readRangeInto(key, offset, out);
  }
  bool put(const std::string& key, ByteSpan bytes) override { return real_.put(key, bytes); }
  bool remove(const std::string& key) override { return real_.remove(key); }
  std::optional<std::int64_t> objectSize(const std::string& key) override {
    if (!tellsSize) return std::nullopt;
    if (claimedSize) return claimedSize;
    return real_.objectSize(key);
  }

  bool tellsSize = true;
  std::optional<std::int64_t> claimedSize;
  int failRangedRead = 0;  // 1: the first
  int rangedReads = 0;
  int wholeReads = 0;

 private:
  LocalBackend real_;
};

struct Loaded {
  PreviousManifest manifest;
  std::vector<std::string> log;
};

Loaded loadFrom(SizedBackend& backend, const std::string& prefix, AesGcmEncryptor* encryptor,
                const ManifestStreamOptions& options = {}) {
  PreviousManifestLog log;
  Loaded out{loadPreviousManifest(backend, prefix, encryptor, log, options), {}};
  out.log = log.withoutDurations();
  return out;
}

void expectSameLoad(const Loaded& whole, const Loaded& streamed) {
  EXPECT_EQ(whole.manifest.key, streamed.manifest.key);
  EXPECT_EQ(whole.manifest.encrypted, streamed.manifest.encrypted);
  EXPECT_EQ(whole.log, streamed.log);
  expectSameIndex(whole.manifest.index, streamed.manifest.index);
}

class ManifestStreamTest : public ::testing::Test {
 protected:
  ManifestStreamTest() : backend_(scratch_.root() / "dest") {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  ~ManifestStreamTest() override {
    ::unsetenv("TZ");
    ::tzset();
  }

  // Stores `text` as the only manifest under a prefix of its own.
  std::string store(const std::string& text) {
    const std::string prefix = "m" + std::to_string(++stored_) + "/";
    EXPECT_TRUE(backend_.put(prefix + "1767225600000.json", toBytes(text)));
    return prefix;
  }

  // The load as a destination that cannot tell sizes gives it (the whole
  // read), and the loads a piece at a time, pieces and threads varied.
  void expectStreamedAsWhole(const std::string& text, AesGcmEncryptor* encryptor) {
    const std::string prefix = store(text);
    backend_.tellsSize = false;
    const Loaded whole = loadFrom(backend_, prefix, encryptor);
    backend_.tellsSize = true;
    for (std::size_t piece : {4u, 5u, 7u, 13u, 64u, 1000u, 1u << 20}) {
      for (std::size_t threads : {1u, 3u}) {
        SCOPED_TRACE("piece " + std::to_string(piece) + ", threads " + std::to_string(threads));
        backend_.rangedReads = backend_.wholeReads = 0;
        const Loaded streamed = loadFrom(backend_, prefix, encryptor, {.pieceBytes = piece, .threads = threads});
        expectSameLoad(whole, streamed);
        EXPECT_GT(backend_.rangedReads, 0);
        EXPECT_EQ(backend_.wholeReads, 0) << "read whole after all";
      }
    }
  }

  std::string envelope(const std::string& json) const { return encryptedManifestEnvelope(json, key_, kdf_, Bytes(60, 0xc3)); }

  // The envelope with its body replaced by `letters`.
  std::string withBody(const std::string& text, const std::string& letters) const {
    const std::size_t at = text.find(",\"encrypted_body\":\"") + 19;
    return text.substr(0, at) + letters + "\"}";
  }
  std::string bodyOf(const std::string& text) const {
    const std::size_t at = text.find(",\"encrypted_body\":\"") + 19;
    return text.substr(at, text.size() - 2 - at);
  }

  ScratchFolder scratch_;
  SizedBackend backend_;
  int stored_ = 0;
  const Bytes key_ = Bytes(32, 0x42);
  std::unique_ptr<AesGcmEncryptor> encryptor_ = createAesGcmEncryptor(key_);
  const KdfParams kdf_ = KdfParams::owasp2024Default(Bytes(16, 0x5a));
};

// Read a piece at a time, across every boundary a piece can fall on (inside
// the head, a seam, an entry, an escape, a base64 group, the IV or the tag),
// a manifest gives the index the whole read gives, plain and encrypted,
// with its one "get" line.
TEST_F(ManifestStreamTest, PiecesAcrossEveryBoundaryGiveTheWholeReadsIndex) {
  const std::string compact = compactManifest();
  expectStreamedAsWhole(compact, encryptor_.get());
  expectStreamedAsWhole(envelope(compact), encryptor_.get());
  // No files at all, and one file.
  const std::string head = compact.substr(0, compact.find(",\"files\":[") + 10);
  const std::string one = compact.substr(head.size(), compact.find("},{\"path\":") + 1 - head.size());
  for (const std::string& text : {head + "]}", head + one + "]}"}) {
    expectStreamedAsWhole(text, encryptor_.get());
    expectStreamedAsWhole(envelope(text), encryptor_.get());
  }
}

// Texts the piece reader does not take are read whole, with exactly the
// whole read's outcome; damaged, cut and wrongly keyed bodies are never
// read as files, whichever reader meets them.
TEST_F(ManifestStreamTest, DamagedAndOddManifestsEndAsTheWholeReadEndsThem) {
  const std::string compact = compactManifest();
  const std::string good = envelope(compact);
  const std::string letters = bodyOf(good);
  std::string flipped = letters;
  flipped[letters.size() / 2] = flipped[letters.size() / 2] == 'A' ? 'B' : 'A';
  const std::string badEntry = compact.substr(0, compact.size() - 2) +
                               R"(,{"path":"/b","relative_path":"b","hash":"ab","size":1,"modified_at":"soon","storage_key":"ab"}]})";
  const Bytes blob = base64Decode(letters);
  // One ciphertext bit under a path's letter: the text still reads as
  // files ("plain.txt" becomes "qlain.txt"), so only the tag tells.
  Bytes pathFlipped = blob;
  pathFlipped[AesGcmEncryptor::kIvSize + compact.find("plain.txt")] ^= 0x01;
  enum class Key { right, wrong, none };
  struct Case {
    const char* name;
    std::string text;
    bool fails = true;  // the whole read fails (else it reads the files)
    Key key = Key::right;
  };
  std::string v2 = good;
  v2.replace(v2.find("\"v1\""), 4, "\"v2\"");
  const std::vector<Case> cases = {
      {"one letter of the body changed", withBody(good, flipped)},
      {"one bit under a path changed", withBody(good, base64Encode(pathFlipped))},
      {"body cut by a group", withBody(good, letters.substr(0, letters.size() - 4))},
      {"body cut to its first groups", withBody(good, letters.substr(0, 400))},
      {"body too short for an IV and a tag", withBody(good, base64Encode(ByteSpan(blob.data(), 20)))},
      {"padding inside the body", withBody(good, letters.substr(0, 40) + "AA==" + letters.substr(44))},
      {"body not whole groups", withBody(good, letters.substr(0, letters.size() - 1))},
      {"closing quote missing", good.substr(0, good.size() - 2) + "}"},
      {"space after the envelope", good + " ", false},
      {"wrong data key", good, true, Key::wrong},
      {"no data key", good, true, Key::none},
      {"body encryption not v1", v2},
      {"an entry refused inside a verified body", envelope(badEntry)},
      {"an entry refused in a plain manifest", badEntry},
      {"plain manifest cut short", compact.substr(0, compact.size() - 1)},
      {"plain head naming an encryption", "{\"encryption_version\":2," + compact.substr(1), false},
  };
  const auto wrongKey = createAesGcmEncryptor(Bytes(32, 0x17));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AesGcmEncryptor* encryptor = c.key == Key::right ? encryptor_.get() : c.key == Key::wrong ? wrongKey.get() : nullptr;
    const std::string prefix = store(c.text);
    backend_.tellsSize = false;
    const Loaded whole = loadFrom(backend_, prefix, encryptor);
    backend_.tellsSize = true;
    const Loaded streamed = loadFrom(backend_, prefix, encryptor, {.pieceBytes = 7, .threads = 2});
    EXPECT_EQ(whole.manifest.index.empty(), c.fails);
    ASSERT_FALSE(whole.log.empty());
    if (c.fails) {
      EXPECT_EQ(whole.log.back().rfind("error: load previous manifest failed: ", 0), 0u) << whole.log.back();
    }
    expectSameLoad(whole, streamed);
  }
}

// A read that fails part-way, or an object shorter than its size said, is
// a failed load (logged as the failed "get" and the load's error), never a
// shorter list of files; an object gone before its first read is absent.
TEST_F(ManifestStreamTest, FailedAndVanishedReadsAreFailuresNotShortLists) {
  const std::string text = envelope(compactManifest());
  const std::string prefix = store(text);
  const std::string key = prefix + "1767225600000.json";
  backend_.failRangedRead = 3;
  Loaded failed = loadFrom(backend_, prefix, encryptor_.get(), {.pieceBytes = 1000, .threads = 2});
  EXPECT_TRUE(failed.manifest.index.empty());
  ASSERT_EQ(failed.log.size(), 3u);
  EXPECT_EQ(failed.log[1].rfind("get " + key + " error=", 0), 0u) << failed.log[1];
  EXPECT_NE(failed.log[1].find("disk unplugged"), std::string::npos);
  EXPECT_EQ(failed.log[2].rfind("error: load previous manifest failed: ", 0), 0u);

  backend_.failRangedRead = 0;
  backend_.claimedSize = static_cast<std::int64_t>(text.size()) + 100;
  Loaded shorter = loadFrom(backend_, prefix, encryptor_.get(), {.pieceBytes = 1000, .threads = 2});
  EXPECT_TRUE(shorter.manifest.index.empty());
  ASSERT_EQ(shorter.log.size(), 3u);
  EXPECT_NE(shorter.log[1].find("ended before"), std::string::npos) << shorter.log[1];

  // A size that was more than the first piece holds: read whole instead.
  backend_.claimedSize = static_cast<std::int64_t>(text.size()) + 100;
  backend_.wholeReads = 0;
  const Loaded bigger = loadFrom(backend_, prefix, encryptor_.get(), {.pieceBytes = 1u << 20, .threads = 2});
  EXPECT_EQ(backend_.wholeReads, 1);
  EXPECT_EQ(bigger.manifest.index.files().size(), 40u);
  backend_.claimedSize.reset();

  // Gone between the listing and the read: no previous files, no error.
  PreviousManifest out;
  out.key = prefix + "1767225599999.json";
  PreviousManifestLog log;
  EXPECT_EQ(streamPreviousManifest(backend_, *out.key, 5000, encryptor_.get(), out, log, {}),
            ManifestStreamOutcome::absent);
  EXPECT_EQ(log.withoutDurations(), std::vector<std::string>{"get " + *out.key + " error=returned null"});
  EXPECT_TRUE(out.index.empty());
  EXPECT_FALSE(out.encrypted);
}

}  // namespace
}  // namespace corvane
