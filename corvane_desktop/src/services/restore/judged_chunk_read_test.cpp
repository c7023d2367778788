/*
 * Runs readChunkJudged against a real local backup, one table row per way a copy can fail. Each
 * row writes a fresh backup, spoils the pack, its damage record or the chunk id, loads the
 * catalog, and reads the chunk through a backend that can flip bytes on the way. It then checks
 * whether the content arrived, whether a damage record is left, and what the error says.
 */
#include "services/restore/judged_chunk_read.h"

#include "common/errors.h"
#include "services/catalog/damaged_chunks.h"
#include "services/housekeeping/faulty_backend_test_fixture.h"
#include "services/restore/restore_test_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::FaultyBackend;
using testing_support::RestoreTest;

// Range reads of a pack come back with their middle byte flipped, as on a
// flaky network, while `flipsLeft` lasts.
class FlippingBackend : public FaultyBackend {
 public:
  using FaultyBackend::FaultyBackend;
  ObjectRead readRange(const std::string& key, std::int64_t offset, std::int64_t length) override {
    ObjectRead read = FaultyBackend::readRange(key, offset, length);
    if (flipsLeft > 0 && key.ends_with(".pack") && read.status == ObjectStatus::found && !read.bytes.empty()) {
      // Counted down per flipped read, so a value of 1 spoils the first pack read and leaves the
      // next one whole.
      --flipsLeft;
      read.bytes[read.bytes.size() / 2] ^= 0x01;
    }
    return read;
  }
  int flipsLeft = 0;
};

// The decision every chunk-by-chunk restore (Hyper-V, image, System State,
// SQL Server) makes through readChunkJudged, one case per row.
class JudgedChunkReadTest : public RestoreTest {};

TEST_F(JudgedChunkReadTest, EachStoredCopyIsJudgedAsAFileRestoreJudgesIt) {
  enum class Stored { whole, damaged, recordedButWhole, unknownId };
  const struct {
    const char* label;
    Stored stored;
    int badReads;      // reads damaged on the way
    bool storedAgain;  // the set's next backup stores the content again
    bool opens;
    bool recordLeft;
    const char* words;  // in the error when it does not open
    const char* notWords;
  } cases[] = {
      {"one bad read", Stored::whole, 1, true, true, false, "", ""},
      {"damaged as stored", Stored::damaged, 0, true, false, true,
       "recorded as such, so the set's next backup stores this content again", ""},
      {"damaged, no re-store", Stored::damaged, 0, false, false, true, "is recorded as damaged",
       "stores this content again"},
      {"recorded by a one-off read", Stored::recordedButWhole, 0, true, true, false, "", ""},
      {"listed by no index", Stored::unknownId, 0, true, false, false,
       "Missing chunk in pack catalog: ", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A destination of its own per row keeps one row's damage or record out of the next.
    const fs::path dest = scratch_.root() / ("dest-" + std::to_string(++n));
    const Bytes content = toBytes("the content of one piece, read chunk by chunk " + std::to_string(n));
    writeBackup(dest, 1000, {{"a.bin", content}}, false);
    LocalBackend local(dest, "Local PC");
    auto backend = std::make_shared<FlippingBackend>(local);
    std::string id = hashChunk(content);
    const std::string pack = "users/u1/sets/s1/packs/1000.pack";
    // This flip is written into the stored pack, so a fresh read meets it again, unlike the flips
    // of the backend.
    if (c.stored == Stored::damaged) {
      Bytes bytes = *local.get(pack);
      bytes[bytes.size() / 2] ^= 0x01;
      ASSERT_TRUE(local.put(pack, bytes));
    }
    // An empty object under this key is enough to mark the copy as damaged, while the pack itself
    // stays whole.
    if (c.stored == Stored::recordedButWhole) ASSERT_TRUE(local.put(damagedChunkKey(pack, id), Bytes{}));
    if (c.stored == Stored::unknownId) id = std::string(64, 'e');
    ChunkResolver catalog(backend, "s1", "u1");
    catalog.loadCatalogForRestore(PackKeyTag::plaintext());
    // Set only after the catalog is loaded, so that the pack reads made while loading cannot use
    // up the flips meant for the chunk.
    backend->flipsLeft = c.badReads;

    Bytes got;
    std::string error;
    try {
      readChunkJudged(
          *backend, catalog, nullptr, id,
          [&](Bytes& stored) {
            // The check that makes a flipped byte show: the backup is plaintext, so no cipher
            // would raise an error.
            if (hashChunk(stored) != id) throw IntegrityError("Chunk hash mismatch: expected " + id);
            got = stored;
          },
          c.storedAgain);
    } catch (const StateError& e) {
      error = e.what();
    }
    // The content is never empty, so the two are equal only if the callback accepted the bytes;
    // otherwise got is still empty.
    EXPECT_EQ(got == content, c.opens) << error;
    EXPECT_EQ(local.get(damagedChunkKey(pack, id)).has_value(), c.recordLeft);
    if (!c.opens) {
      EXPECT_NE(error.find(c.words), std::string::npos) << error;
      if (*c.notWords) EXPECT_EQ(error.find(c.notWords), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace corvane
