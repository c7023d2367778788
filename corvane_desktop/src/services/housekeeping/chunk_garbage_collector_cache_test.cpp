// The chunk cleanup with its manifest references cache: unchanged manifests
// are not read again, and a manifest that changed, disappeared, is opened
// by another key or cannot be opened is handled exactly as without the cache.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <map>

#include "services/catalog/manifest_refs_cache.h"
#include "services/housekeeping/chunk_garbage_collector.h"
#include "services/housekeeping/faulty_backend_test_fixture.h"
#include "services/housekeeping/store_test_fixture.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/keys_test_fixture.h"
#include "services/storage/local_backend.h"

namespace corvane {
namespace {

using testing_support::idOf;
using testing_support::manifestKey;
using testing_support::packKey;
using testing_support::writePack;

constexpr std::int64_t kNow = 1800000000000;
constexpr std::int64_t kOld = kNow - 48LL * 3600 * 1000;

// A folder destination that counts the reads of each key.
class CountingLocalBackend : public LocalBackend {
 public:
  using LocalBackend::LocalBackend;
  ObjectRead read(const std::string& key) override {
    ++reads[key];
    return LocalBackend::read(key);
  }
  std::map<std::string, int> reads;
};

class GcRefsCacheTest : public testing_support::ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    local_ = std::make_unique<CountingLocalBackend>(scratch() / "dest", "Local PC");
    options_.now = fromEpochMillis(kNow);
    options_.refsCacheFolder = scratch() / "cache";
  }
  static Json fileManifest(const std::vector<std::string>& hashes) {
    Json files = Json::array();
    for (const auto& h : hashes) files.push_back({{"relative_path", "x"}, {"hash", h}, {"storage_key", h}});
    return {{"version", 1}, {"files", files}};
  }
  void putManifest(std::int64_t run, const Json& manifest) {
    ASSERT_TRUE(local_->put(manifestKey("u1", "s1", run), toBytes(manifest.dump())));
  }
  void pack(std::int64_t run, const std::string& id) {
    writePack(*local_, "u1", "s1", run, {{id, toBytes("body of " + id)}});
  }
  bool has(std::int64_t run) { return local_->get(packKey("u1", "s1", run, ".pack")).has_value(); }
  int manifestReads(std::int64_t run) { return local_->reads[manifestKey("u1", "s1", run)]; }
  GcResult sweep(BackupBackend& backend) { return ChunkGarbageCollector::sweep(backend, "s1", "u1", options_); }
  GcResult sweep() { return sweep(*local_); }
  std::filesystem::path cacheFile(BackupBackend& backend) {
    return ManifestRefsCache::fileFor(*options_.refsCacheFolder, backend.identity(), "u1", "s1");
  }

  std::unique_ptr<CountingLocalBackend> local_;
  GcOptions options_;
};

TEST_F(GcRefsCacheTest, UnchangedManifestsAreReadOnceAndMarkTheSame) {
  putManifest(kOld + 10, fileManifest({idOf("a")}));
  putManifest(kOld + 11, fileManifest({idOf("b")}));
  pack(kOld + 1, idOf("a"));
  pack(kOld + 2, idOf("b"));
  pack(kOld + 3, idOf("dead"));
  GcResult first = sweep();
  EXPECT_EQ(first.packsDeleted, 1);
  EXPECT_FALSE(has(kOld + 3));

  pack(kOld + 4, idOf("dead"));
  GcResult second = sweep();
  EXPECT_EQ(manifestReads(kOld + 10), 1);
  EXPECT_EQ(manifestReads(kOld + 11), 1);
  EXPECT_EQ(second.packsDeleted, 1);
  EXPECT_EQ(second.packsRetainedChunks, 2);
  EXPECT_TRUE(has(kOld + 1));
  EXPECT_TRUE(has(kOld + 2));
  EXPECT_FALSE(has(kOld + 4));
}

TEST_F(GcRefsCacheTest, AReplacedManifestIsReadAgain) {
  putManifest(kOld + 10, fileManifest({idOf("a")}));
  pack(kOld + 1, idOf("a"));
  pack(kOld + 2, idOf("b"));
  EXPECT_EQ(sweep().packsDeleted, 1);
  EXPECT_FALSE(has(kOld + 2));

  // Same key, same length, other reference: the pack of "a" loses its only
  // reference, the new pack of "c" gains one.
  putManifest(kOld + 10, fileManifest({idOf("c")}));
  pack(kOld + 3, idOf("c"));
  GcResult r = sweep();
  EXPECT_EQ(manifestReads(kOld + 10), 2);
  EXPECT_FALSE(has(kOld + 1));
  EXPECT_TRUE(has(kOld + 3));
  EXPECT_EQ(r.packsDeleted, 1);
}

// Another machine backing up the same set adds manifests this machine's
// cache has never seen: they are read, and the packs they reference stay,
// while the manifests already cached are not read again.
TEST_F(GcRefsCacheTest, AManifestAddedByAnotherMachineIsReadAndKeepsItsPacks) {
  putManifest(kOld + 10, fileManifest({idOf("a")}));
  pack(kOld + 1, idOf("a"));
  EXPECT_EQ(sweep().packsDeleted, 0);

  putManifest(kOld + 11, fileManifest({idOf("b")}));
  pack(kOld + 2, idOf("b"));
  pack(kOld + 3, idOf("dead"));
  GcResult r = sweep();
  EXPECT_EQ(r.packsDeleted, 1);
  EXPECT_TRUE(has(kOld + 1));
  EXPECT_TRUE(has(kOld + 2));
  EXPECT_FALSE(has(kOld + 3));
  EXPECT_EQ(manifestReads(kOld + 10), 1);
  EXPECT_EQ(manifestReads(kOld + 11), 1);
  EXPECT_EQ(ManifestRefsCache::load(cacheFile(*local_)).size(), 2u);
}

TEST_F(GcRefsCacheTest, AManifestThatDisappearedProtectsNothing) {
  putManifest(kOld + 10, fileManifest({idOf("a")}));
  putManifest(kOld + 11, fileManifest({idOf("b")}));
  pack(kOld + 1, idOf("a"));
  pack(kOld + 2, idOf("b"));
  EXPECT_EQ(sweep().packsDeleted, 0);

  ASSERT_TRUE(local_->remove(manifestKey("u1", "s1", kOld + 10)));
  GcResult r = sweep();
  EXPECT_EQ(r.packsDeleted, 1);
  EXPECT_FALSE(has(kOld + 1));
  EXPECT_TRUE(has(kOld + 2));
  EXPECT_EQ(ManifestRefsCache::load(cacheFile(*local_)).size(), 1u);
}

TEST_F(GcRefsCacheTest, WithoutObjectVersionsTheBytesAreCompared) {
  // FaultyBackend gives no object versions: every manifest is read, and a
  // changed one is seen by its bytes.
  testing_support::FaultyBackend faulty(*local_);
  putManifest(kOld + 10, fileManifest({idOf("a")}));
  pack(kOld + 1, idOf("a"));
  pack(kOld + 2, idOf("c"));
  EXPECT_EQ(sweep(faulty).packsDeleted, 1);
  EXPECT_FALSE(has(kOld + 2));

  putManifest(kOld + 10, fileManifest({idOf("c")}));
  pack(kOld + 3, idOf("c"));
  GcResult r = sweep(faulty);
  EXPECT_EQ(r.packsDeleted, 1);
  EXPECT_FALSE(has(kOld + 1));
  EXPECT_TRUE(has(kOld + 3));

  // A read that fails still skips the sweep, cached or not.
  faulty.failReadsLeft[manifestKey("u1", "s1", kOld + 10)] = 1;
  pack(kOld + 4, idOf("dead"));
  r = sweep(faulty);
  EXPECT_EQ(r.error, "sweep skipped: 1 unreadable manifest(s)");
  EXPECT_TRUE(has(kOld + 4));
}

TEST_F(GcRefsCacheTest, ACachedEncryptedManifestNeedsTheKeyThatOpenedIt) {
  Bytes key(32, 0x42);
  auto encryptor = createAesGcmEncryptor(key);
  KdfParams kdf = testing_support::fastKdfParams(Bytes(16, 1));
  putManifest(kOld + 9, wrapManifestWithBodyEncryption(*encryptor, fileManifest({idOf("live")}), kdf, std::nullopt));
  pack(kOld, idOf("live"));
  options_.encryptor = encryptor.get();
  EXPECT_EQ(sweep().packsDeleted, 0);

  // Locked: unreadable, as without the cache.
  options_.encryptor = nullptr;
  pack(kOld + 1, idOf("dead"));
  GcResult r = sweep();
  EXPECT_EQ(r.unreadable, 1);
  EXPECT_EQ(r.error, "sweep skipped: 1 unreadable manifest(s)");
  EXPECT_TRUE(has(kOld + 1));

  // Another key: the manifest is read again and does not open.
  auto other = createAesGcmEncryptor(Bytes(32, 0x43));
  options_.encryptor = other.get();
  r = sweep();
  EXPECT_EQ(r.unreadable, 1);
  EXPECT_TRUE(has(kOld + 1));

  options_.encryptor = encryptor.get();
  r = sweep();
  EXPECT_EQ(r.packsDeleted, 1);
  EXPECT_FALSE(has(kOld + 1));
  EXPECT_TRUE(has(kOld));
  EXPECT_EQ(manifestReads(kOld + 9), 2);  // the first sweep and the other key's
}

// A manifest in the form the file backup writes is read without building its
// document; it must keep exactly the packs its document form keeps, plain or
// with an encrypted body, with and without the cache.
TEST_F(GcRefsCacheTest, ManifestsInTheBackupsFormKeepWhatTheirDocumentFormKeeps) {
  auto entry = [](const std::string& hash, const std::string& storageKey) {
    Json e = Json::object();
    e["path"] = "/data/x \"q\" \u00e9";
    e["relative_path"] = "data/x";
    e["hash"] = hash;
    e["size"] = 12;
    e["modified_at"] = "2026-01-02T03:04:05.678";
    e["storage_key"] = storageKey;
    return e;
  };
  std::string upper = idOf("a");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Json files = Json::array({entry(upper, idOf("a")), entry(idOf("b"), "short"), entry("", idOf("c")),
                            entry("zz", "zz")});
  Json fileList = {{"version", 1}, {"backup_set_id", "s1"}, {"files", files}};
  // Another type keeps its own references; its file entries keep nothing.
  Json sql = {{"version", 1},
              {"type", "sql"},
              {"databases", Json::array({{{"chunk_hashes", Json::array({idOf("e")})}}})},
              {"files", Json::array({entry(idOf("d"), idOf("d"))})}};
  Bytes key(32, 0x42);
  auto encryptor = createAesGcmEncryptor(key);
  const KdfParams kdf = testing_support::fastKdfParams(Bytes(16, 1));
  struct Form {
    const char* name;
    std::function<std::string(const Json&)> text;
  };
  const std::vector<Form> forms = {
      {"compact", [](const Json& m) { return m.dump(); }},
      {"spaced", [](const Json& m) { return m.dump(1); }},
      {"compact, encrypted body",
       [&](const Json& m) { return wrapManifestWithBodyEncryption(*encryptor, m, kdf, std::nullopt).dump(); }},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    std::filesystem::remove_all(scratch() / "dest");
    std::filesystem::remove_all(scratch() / "cache");
    local_ = std::make_unique<CountingLocalBackend>(scratch() / "dest", "Local PC");
    ASSERT_TRUE(local_->put(manifestKey("u1", "s1", kOld + 20), toBytes(form.text(fileList))));
    ASSERT_TRUE(local_->put(manifestKey("u1", "s1", kOld + 21), toBytes(form.text(sql))));
    const std::vector<std::string> names = {"a", "b", "c", "d", "e", "dead"};
    for (std::size_t i = 0; i < names.size(); ++i) pack(kOld + static_cast<std::int64_t>(i), idOf(names[i]));
    options_.encryptor = encryptor.get();
    for (bool cached : {false, true}) {
      if (!cached) options_.refsCacheFolder.reset();
      else options_.refsCacheFolder = scratch() / "cache";
      GcResult r = sweep();
      EXPECT_FALSE(r.error);
      EXPECT_EQ(r.unreadable, 0);
    }
    std::vector<bool> kept;
    for (std::size_t i = 0; i < names.size(); ++i) kept.push_back(has(kOld + static_cast<std::int64_t>(i)));
    EXPECT_EQ(kept, (std::vector<bool>{true, true, true, false, true, false}));
  }
}

TEST_F(GcRefsCacheTest, ADamagedCacheFileIsRebuilt) {
  putManifest(kOld + 10, fileManifest({idOf("a")}));
  pack(kOld + 1, idOf("a"));
  pack(kOld + 2, idOf("b"));
  sweep();
  const std::filesystem::path file = cacheFile(*local_);
  ASSERT_TRUE(std::filesystem::exists(file));
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(12);
    f.put('\x7f');
  }
  bool damaged = false;
  ManifestRefsCache::load(file, &damaged);
  EXPECT_TRUE(damaged);

  pack(kOld + 3, idOf("b"));
  GcResult r = sweep();
  EXPECT_EQ(r.packsDeleted, 1);
  EXPECT_TRUE(has(kOld + 1));
  EXPECT_EQ(manifestReads(kOld + 10), 2);
  ManifestRefsCache::load(file, &damaged);
  EXPECT_FALSE(damaged);
}

}  // namespace
}  // namespace corvane
