#include "services/backup/previous_manifest.h"

#include <gtest/gtest.h>

#include "encryption/aes_gcm_encryptor.h"
#include "models/json_reading.h"
#include "services/backup/backup_test_support.h"
#include "services/backup/file_manifest.h"
#include "services/storage/local_backend.h"

namespace corvane {
namespace {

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

}  // namespace
}  // namespace corvane
