/*
 * Checks storeRunPack against a real folder: what it returns or raises, which objects are left
 * there and what it logs. A real writer is filled with small chunks, a run number is chosen from a
 * listing of the folder, and the pack and index then go through a backend that can be told how to
 * answer for keys with a given ending. The number has to be chosen before storing, so a test of a
 * race plants its foreign object between those two steps. Tests that loop over cases rebuild the
 * shared fixture members with TearDown and SetUp.
 */
#include "services/catalog/run_pack_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/errors.h"
#include "models/scratch_env_test_fixture.h"
#include "runtime/run_log_lines_test_fixture.h"
#include "services/catalog/chunk_resolver.h"
#include "services/catalog/pack_writer_isolate.h"
#include "services/catalog/run_numbers.h"
#include "services/storage/local_backend.h"

namespace corvane {
namespace {

constexpr std::int64_t kStart = 1700000000000;

// A folder destination whose creates and puts can be refused, or answered
// "taken", for keys with a given ending.
class ScriptedCreates : public LocalBackend {
 public:
  using LocalBackend::LocalBackend;

  // A scripted answer returns before the source is read, so nothing reaches the folder.
  // storeRunPack sends the index with the inherited create(), so the ".idx" cases depend on that
  // call ending in one of the overridden creates.
  CreateOutcome createStream(const std::string& key, ByteSource& source) override {
    if (const std::optional<CreateOutcome> scripted = scriptedFor(key)) return *scripted;
    return LocalBackend::createStream(key, source);
  }
  // Taken instead of createStream when the writer built its pack as a file; both consult the same
  // sets, so a scripted ending works for either kind of pack.
  CreateOutcome createFile(const std::string& key, const std::filesystem::path& path, std::uint64_t size) override {
    if (const std::optional<CreateOutcome> scripted = scriptedFor(key)) return *scripted;
    return LocalBackend::createFile(key, path, size);
  }
  // Separate from the creates, so a test can refuse the key marker while the pack and index are
  // stored normally. Tests also plant foreign objects through here.
  bool put(const std::string& key, ByteSpan bytes) override {
    if (endsWithAny(key, refusedPuts)) return false;
    return LocalBackend::put(key, bytes);
  }

  std::set<std::string> refusedCreates;  // answered `failed`
  std::set<std::string> takenCreates;    // answered `taken`
  std::set<std::string> refusedPuts;

 private:
  // An empty set matches nothing, which makes an unconfigured backend behave as a plain
  // LocalBackend. An empty ending would match every key.
  static bool endsWithAny(const std::string& key, const std::set<std::string>& endings) {
    for (const std::string& e : endings) {
      if (key.ends_with(e)) return true;
    }
    return false;
  }
  // A refusal wins when a key matches both sets; nullopt passes the call on to the real folder.
  std::optional<CreateOutcome> scriptedFor(const std::string& key) const {
    if (endsWithAny(key, refusedCreates)) return CreateOutcome::failed;
    if (endsWithAny(key, takenCreates)) return CreateOutcome::taken;
    return std::nullopt;
  }
};

// Repeatable content, so a test can compute a chunk's hash again later. Sizes differ by index
// (100, 137, 174 bytes for 0, 1, 2), so no two chunks are equal and the writer has nothing to
// deduplicate; byte values wrap at 256.
Bytes bodyFor(int i) {
  Bytes body(static_cast<std::size_t>(100 + i * 37));
  for (std::size_t j = 0; j < body.size(); ++j) body[j] = static_cast<std::uint8_t>(i * 13 + j);
  return body;
}

class RunPackStoreTest : public testing::ScratchEnvTest {
 public:
  void SetUp() override {
    ScratchEnvTest::SetUp();
    // Some tests call SetUp again for each case, and lines from an earlier case would otherwise
    // satisfy or break the log checks of the next.
    lines_.clear();
    backend_ = std::make_shared<ScriptedCreates>(scratch() / "dest", "Folder");
    catalog_ = std::make_unique<ChunkResolver>(backend_, "set-1", "user-1");
    number_ = std::make_unique<RunNumber>(kStart, lines_.log());
  }

  // A writer holding `chunks` new chunks; `packFile`: the pack built as one
  // file in the scratch folder rather than streamed.
  std::unique_ptr<PackWriterIsolate> writerWith(int chunks, bool packFile = false) {
    PackWriterIsolateOptions options;
    options.writer.spoolFolder = scratch();
    // Setting this path is what makes storeRunPack take its createFile branch instead of
    // streaming.
    if (packFile) options.writer.packFile = scratch() / "run.pack.spool";
    auto writer = PackWriterIsolate::spawn(options);
    for (int i = 0; i < chunks; ++i) {
      Bytes body = bodyFor(i);
      // Hashed in its own statement because the body is moved away in the next one.
      const Sha256Digest hash = sha256(body);
      // Reports no failure here; a failed append shows up only as appendErrors in the stats, which
      // storeRunPack reads first.
      writer->appendFireAndForget(hash, std::move(body), std::nullopt);
    }
    return writer;
  }

  std::int64_t store(PackWriterIsolate& writer, std::optional<std::int64_t> dedup = std::nullopt,
                     RunPackWording wording = {}) {
    // Lists the names in use and settles the number before storing. A test that needs an object to
    // appear after the listing calls chooseFree and storeRunPack itself instead of this helper.
    number_->chooseFree(*backend_, catalog_->packsPrefix(), "users/user-1/sets/set-1/manifests/");
    return storeRunPack({.writer = writer,
                         .catalog = *catalog_,
                         .backend = *backend_,
                         .tag = tag_,
                         .number = *number_,
                         .log = lines_.log(),
                         .catalogDedup = dedup,
                         .wording = std::move(wording)});
  }

  bool logHas(const std::string& text) const { return lines_.has(text); }
  bool stored(const std::string& key) { return backend_->get(key).has_value(); }
  std::string packKey(std::int64_t n) const { return catalog_->packKeyFor(n); }
  std::string idxKey(std::int64_t n) const { return catalog_->idxKeyFor(n); }

  std::shared_ptr<ScriptedCreates> backend_;
  std::unique_ptr<ChunkResolver> catalog_;
  testing_support::RunLogLines lines_;
  std::unique_ptr<RunNumber> number_;
  const PackKeyTag tag_ = PackKeyTag::plaintext();
};

TEST_F(RunPackStoreTest, StoresPackIndexAndKeyMarkerThatALaterRunDeduplicatesAgainst) {
  for (const bool packFile : {false, true}) {
    SCOPED_TRACE(packFile ? "pack file" : "streamed pack");
    // Starts the second round afresh, so that kStart is free again and the pack file round expects
    // the same keys as the streamed one.
    TearDown();
    SetUp();
    auto writer = writerWith(3, packFile);
    const PackWriterIsolateStats stats = writer->getStats();
    const std::int64_t bytes = store(*writer);

    const std::optional<Bytes> idx = backend_->get(idxKey(kStart));
    ASSERT_TRUE(idx.has_value());
    // The returned count covers the pack and its index but not the key marker.
    EXPECT_EQ(bytes, stats.totalPackSize + static_cast<std::int64_t>(idx->size()));
    EXPECT_EQ(static_cast<std::int64_t>(backend_->get(packKey(kStart))->size()), stats.totalPackSize);
    EXPECT_TRUE(stored(catalog_->markerKeyFor(kStart, tag_)));
    EXPECT_TRUE(logHas(std::string(packFile ? "op=createFile" : "op=createStream") + " key=" + packKey(kStart)));
    EXPECT_FALSE(logHas("run_id moved"));

    // A new resolver knows only what it loads from the destination, so finding all three chunks
    // shows that the stored index and marker are usable by a later run.
    ChunkResolver later(backend_, "set-1", "user-1");
    later.loadCatalogForBackup(tag_);
    EXPECT_EQ(later.distinctChunkCount(), 3u);
    EXPECT_TRUE(later.contains(sha256(bodyFor(2))));
    writer->shutdown();
  }
}

TEST_F(RunPackStoreTest, ANameTakenAfterTheListingMovesTheRunToTheNextFreeNumber) {
  // The listing saw the run's start taken; another run then took the next
  // number before this run created its pack there.
  ASSERT_TRUE(backend_->put(packKey(kStart), toBytes("earlier run")));
  auto writer = writerWith(2);
  number_->chooseFree(*backend_, catalog_->packsPrefix(), "users/user-1/sets/set-1/manifests/");
  EXPECT_EQ(number_->value(), kStart + 1);
  // Must come after chooseFree: planted earlier, the listing would step over this name and the
  // create would never be answered "taken". As it is, the number goes from kStart to kStart + 1 by
  // the listing, then to kStart + 2 by skipTaken.
  ASSERT_TRUE(backend_->put(packKey(kStart + 1), toBytes("racing run")));

  storeRunPack({.writer = *writer,
                .catalog = *catalog_,
                .backend = *backend_,
                .tag = tag_,
                .number = *number_,
                .log = lines_.log()});

  EXPECT_EQ(number_->value(), kStart + 2);
  EXPECT_EQ(*backend_->get(packKey(kStart + 1)), toBytes("racing run"));
  EXPECT_TRUE(stored(packKey(kStart + 2)));
  EXPECT_TRUE(stored(idxKey(kStart + 2)));
  // The index is written only after its pack is created, so the lost number gets none.
  EXPECT_FALSE(stored(idxKey(kStart + 1)));
  EXPECT_TRUE(logHas("key=" + packKey(kStart + 1) + " size="));
  EXPECT_TRUE(logHas("error=\"name taken\""));
  EXPECT_TRUE(logHas("run_id moved to " + std::to_string(kStart + 2) + ": earlier names are taken"));
}

TEST_F(RunPackStoreTest, GivesUpAfterAThousandTakenNumbers) {
  backend_->takenCreates = {".pack"};
  auto writer = writerWith(1);
  try {
    store(*writer);
    ADD_FAILURE() << "expected StateError";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "No free pack name found after 1000 attempts from " + std::to_string(kStart));
  }
  // Attempts 0 to 999 each find the name taken and move the number on by one; the next pass raises
  // before trying another create. The message still names the start, not the number reached.
  EXPECT_EQ(number_->value(), kStart + 1000);
}

TEST_F(RunPackStoreTest, NothingNewStoresNothingAndSaysWhy) {
  auto writer = writerWith(0);
  // With no chunks the call returns before asking the writer for an index, and the empty listing
  // below confirms that no object was created.
  EXPECT_EQ(store(*writer), 0);
  EXPECT_TRUE(logHas("pack_skip reason=all_chunks_deduped key=" + packKey(kStart)));
  EXPECT_TRUE(backend_->list(catalog_->packsPrefix()).empty());

  // The file runner names its deduplicated count instead of the key.
  auto again = writerWith(0);
  EXPECT_EQ(store(*again, 7), 0);
  EXPECT_TRUE(logHas("pack_skip reason=all_chunks_deduped catalog_dedup=7"));
}

TEST_F(RunPackStoreTest, RefusesWithTheRunnersWordingAndNeverWritesOverAnotherRunsObjects) {
  const RunPackWording wording{.packFailed = " [pack]", .idxTaken = " [taken]", .idxFailed = " [idx]"};
  struct Case {
    const char* name;
    std::function<void(RunPackStoreTest&, PackWriterIsolate&)> arrange;
    std::string message;  // with "<n>" for the run's start
    bool packLeft;        // the run's pack is still stored afterwards
  };
  // The messages are built once from the first SetUp's catalog and stay valid because each SetUp
  // uses the same set, user and start. The failed append passes a 31-byte hash, one byte short of
  // a SHA-256 digest, and its message carries none of the runner's wording.
  const std::vector<Case> cases = {
      {"failed appends",
       [](RunPackStoreTest&, PackWriterIsolate& w) { w.appendFireAndForget(Bytes(31, 1), toBytes("x"), 1); },
       "PackWriterIsolate reported 1 append errors — refusing to write manifest pointing at incomplete pack", false},
      {"pack refused", [](RunPackStoreTest& t, PackWriterIsolate&) { t.backend_->refusedCreates = {".pack"}; },
       "Failed to upload pack at " + packKey(kStart) + " [pack]", false},
      {"index refused", [](RunPackStoreTest& t, PackWriterIsolate&) { t.backend_->refusedCreates = {".idx"}; },
       "Failed to upload idx at " + idxKey(kStart) + " [idx]", true},
      // An index whose pack is gone holds the name: this run's pack goes
      // instead of pairing with it.
      {"index name taken",
       [](RunPackStoreTest& t, PackWriterIsolate&) {
         // Only the index is scripted, so the pack is really created first and its absence
         // afterwards shows that it was removed.
         t.backend_->takenCreates = {".idx"};
       },
       "Failed to upload idx at " + idxKey(kStart) + " — another index holds that name [taken]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto writer = writerWith(2);
    // Has to follow SetUp, which replaces the backend whose sets the case fills in.
    c.arrange(*this, *writer);
    try {
      store(*writer, std::nullopt, wording);
      ADD_FAILURE() << "expected StateError";
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(stored(packKey(kStart)), c.packLeft);
    // The marker is written last, after both objects are confirmed, so none of these refusals may
    // leave one.
    EXPECT_FALSE(stored(catalog_->markerKeyFor(kStart, tag_)));
    writer->shutdown();
  }
}

TEST_F(RunPackStoreTest, AForeignIndexUnderTheNameIsLeftAsItWas) {
  auto writer = writerWith(2);
  number_->chooseFree(*backend_, catalog_->packsPrefix(), "users/user-1/sets/set-1/manifests/");
  // Written after the listing, by a cleanup that stopped half-way.
  ASSERT_TRUE(backend_->put(idxKey(kStart), toBytes("foreign index")));
  EXPECT_THROW(storeRunPack({.writer = *writer,
                             .catalog = *catalog_,
                             .backend = *backend_,
                             .tag = tag_,
                             .number = *number_,
                             .log = lines_.log()}),
               StateError);
  EXPECT_EQ(*backend_->get(idxKey(kStart)), toBytes("foreign index"));
  EXPECT_FALSE(stored(packKey(kStart)));
}

TEST_F(RunPackStoreTest, AKeyMarkerNotStoredIsLoggedAndThePackStands) {
  // Refuses the marker alone, which is stored with put; the pack and index go through the creates.
  backend_->refusedPuts = {tag_.markerSuffix()};
  auto writer = writerWith(1);
  EXPECT_GT(store(*writer), 0);
  EXPECT_TRUE(stored(idxKey(kStart)));
  EXPECT_TRUE(logHas("key marker not stored for " + packKey(kStart)));
}

}  // namespace
}  // namespace corvane
