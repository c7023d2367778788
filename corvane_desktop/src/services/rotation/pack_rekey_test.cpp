// PackRekeyer judges a pack by the pieces it holds: a damaged piece (a
// flipped byte) is recorded and kept as stored while every other piece
// moves to the target key, wherever in the pack it lies, whatever the
// pack's marker says; a pack none of whose pieces opens is moved by nothing
// and forgotten by nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/bytes.h"
#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"
#include "hashing/content_hasher.h"
#include "pack/pack_format.h"
#include "services/catalog/damaged_chunks.h"
#include "services/catalog/pack_key_tag.h"
#include "services/rotation/pack_rekey.h"
#include "services/storage/local_backend.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const std::string kPacks = "users/u1/sets/s1/packs/";
const std::string kStem = kPacks + "1000";

struct PackCase {
  const char* name;
  // The pack's pieces (4) are written under the "old" key, else under a key
  // neither side holds.
  bool underOldKey;
  // The marker the pack carries: "old", "new" (the target's: a rotation
  // stopped before the marker moved back) or "" (none).
  const char* marker;
  std::vector<int> damaged;  // pieces with one byte flipped
  // What the rekeyer must leave: pieces readable under the new key, pieces
  // recorded damaged, the marker.
  std::vector<int> movedToNew;
  std::vector<int> recorded;
  const char* markerAfter;
};

void PrintTo(const PackCase& c, std::ostream* out) { *out << c.name; }

class PackRekeyTest : public ::testing::TestWithParam<PackCase> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-pack-rekey-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    backend_ = std::make_unique<LocalBackend>(root_, "local_pc");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string tagOf(AesGcmEncryptor& key) {
    Bytes bytes = key.keyBytes();
    std::string tag = PackKeyTag::forDataKey(bytes).text();
    secureZero(bytes);
    return tag;
  }

  // Four pieces of distinct content under `key`, with their index.
  void writePack(AesGcmEncryptor& key, const std::vector<int>& damaged) {
    Bytes pack = buildPackHeader();
    Bytes idx = buildIdxHeader(4);
    for (int i = 0; i < 4; ++i) {
      Bytes plain = toBytes(std::string(3000 + i * 10, static_cast<char>('a' + i)));
      ids_.push_back(hashChunk(plain));
      Bytes body = key.encrypt(plain);
      if (std::find(damaged.begin(), damaged.end(), i) != damaged.end()) body[body.size() / 2] ^= 0x20;
      const Bytes record = buildIdxRecord(fromHex(ids_.back()), static_cast<std::int64_t>(pack.size()) - 16,
                                          static_cast<std::int64_t>(body.size()));
      idx.insert(idx.end(), record.begin(), record.end());
      ranges_.emplace_back(static_cast<std::int64_t>(pack.size()), static_cast<std::int64_t>(body.size()));
      pack.insert(pack.end(), body.begin(), body.end());
    }
    ASSERT_TRUE(backend_->put(kStem + ".pack", pack));
    ASSERT_TRUE(backend_->put(kStem + ".idx", idx));
  }

  bool opensUnder(AesGcmEncryptor& key, int piece) {
    const auto [at, length] = ranges_[static_cast<std::size_t>(piece)];
    const std::optional<Bytes> body = backend_->getRange(kStem + ".pack", at, length);
    if (!body) return false;
    try {
      return hashChunk(key.decrypt(*body)) == ids_[static_cast<std::size_t>(piece)];
    } catch (const std::exception&) {
      return false;
    }
  }

  fs::path root_;
  std::unique_ptr<LocalBackend> backend_;
  std::vector<std::string> ids_;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges_;
};

TEST_P(PackRekeyTest, MovesEveryPieceThatOpensAndRecordsTheDamagedOnes) {
  const PackCase c = GetParam();
  auto oldKey = createAesGcmEncryptor(randomBytes(32));
  auto newKey = createAesGcmEncryptor(randomBytes(32));
  auto strangerKey = createAesGcmEncryptor(randomBytes(32));
  writePack(c.underOldKey ? *oldKey : *strangerKey, c.damaged);
  const std::string marker = c.marker;
  if (!marker.empty()) {
    ASSERT_TRUE(backend_->put(kStem + ".key-" + tagOf(marker == "old" ? *oldKey : *newKey), ByteSpan()));
  }

  PackRekeyer rekeyer(*newKey, *oldKey);
  const PackRekeyResult result = rekeyer.rekeyPacks(*backend_, kPacks);
  EXPECT_EQ(result.packsListed, 1);

  for (int piece = 0; piece < 4; ++piece) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    const bool moved = std::find(c.movedToNew.begin(), c.movedToNew.end(), piece) != c.movedToNew.end();
    const bool recorded = std::find(c.recorded.begin(), c.recorded.end(), piece) != c.recorded.end();
    EXPECT_EQ(opensUnder(*newKey, piece), moved);
    EXPECT_EQ(backend_->read(damagedChunkKey(kStem + ".pack", ids_[static_cast<std::size_t>(piece)])).status ==
                  ObjectStatus::found,
              recorded);
  }
  EXPECT_EQ(result.piecesRecordedDamaged, static_cast<std::int64_t>(c.recorded.size()));
  std::vector<std::string> markers;
  for (const std::string& key : backend_->list(kPacks)) {
    if (key.find(".key-") != std::string::npos) markers.push_back(key.substr(key.find(".key-") + 5));
  }
  const std::string after = c.markerAfter;
  if (after.empty()) {
    EXPECT_TRUE(markers.empty());
  } else {
    EXPECT_EQ(markers, std::vector<std::string>{tagOf(after == "old" ? *oldKey : *newKey)});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Packs, PackRekeyTest,
    ::testing::Values(
        PackCase{"TheFirstPieceDamaged", true, "old", {0}, {1, 2, 3}, {0}, "new"},
        PackCase{"AMiddlePieceDamaged", true, "old", {2}, {0, 1, 3}, {2}, "new"},
        PackCase{"UnmarkedWithTheFirstPieceDamaged", true, "", {0}, {1, 2, 3}, {0}, "new"},
        // An abort stopped after it stored the pack, before the marker moved.
        PackCase{"MarkedWithTheTargetButUnderTheOtherKeyFirstPieceDamaged", true, "new", {0, 1}, {2, 3}, {0, 1}, "new"},
        PackCase{"EveryPieceDamaged", true, "old", {0, 1, 2, 3}, {}, {0, 1, 2, 3}, "new"},
        PackCase{"UnderAKeyOfNeitherAndUnmarked", false, "", {}, {}, {}, ""}),
    [](const ::testing::TestParamInfo<PackCase>& info) { return std::string(info.param.name); });

// A pack whose index reads absent (away for a while, or never written by a
// backup that was cut off) halts the walk whatever key its marker names:
// neither the key its pieces are under nor where they lie can be told, and
// left as it is the pack would stay under a key the rotation then forgets.
// Only a pack marked "plain" holds nothing to move.
TEST_F(PackRekeyTest, APackWithoutItsIndexHaltsTheWalkUnlessItIsPlain) {
  auto oldKey = createAesGcmEncryptor(randomBytes(32));
  auto newKey = createAesGcmEncryptor(randomBytes(32));
  writePack(*oldKey, {});
  const Bytes idx = backend_->get(kStem + ".idx").value();
  ASSERT_TRUE(backend_->remove(kStem + ".idx"));
  const Bytes packBefore = backend_->get(kStem + ".pack").value();
  for (const std::string marker : {"old", "new", "", "plain"}) {
    SCOPED_TRACE("marker " + marker);
    for (const std::string& key : backend_->list(kPacks)) {
      if (key.find(".key-") != std::string::npos) ASSERT_TRUE(backend_->remove(key));
    }
    if (!marker.empty()) {
      const std::string tag = marker == "plain" ? "plain" : tagOf(marker == "old" ? *oldKey : *newKey);
      ASSERT_TRUE(backend_->put(kStem + ".key-" + tag, ByteSpan()));
    }
    PackRekeyer rekeyer(*newKey, *oldKey);
    if (marker == "plain") {
      EXPECT_EQ(rekeyer.rekeyPacks(*backend_, kPacks).packsAlreadyDone, 1);
      continue;
    }
    try {
      rekeyer.rekeyPacks(*backend_, kPacks);
      ADD_FAILURE() << "the walk went on past a pack without its index";
    } catch (const StateError& e) {
      EXPECT_EQ(std::string(e.what()), PackRekeyer::noIndexText(kStem + ".pack", backend_->name()));
    }
    EXPECT_EQ(backend_->get(kStem + ".pack").value(), packBefore);
  }
  // With the index back the pack moves.
  ASSERT_TRUE(backend_->remove(kStem + ".key-plain"));
  ASSERT_TRUE(backend_->put(kStem + ".key-" + tagOf(*oldKey), ByteSpan()));
  ASSERT_TRUE(backend_->put(kStem + ".idx", idx));
  PackRekeyer rekeyer(*newKey, *oldKey);
  EXPECT_EQ(rekeyer.rekeyPacks(*backend_, kPacks).packsRewritten, 1);
  for (int piece = 0; piece < 4; ++piece) EXPECT_TRUE(opensUnder(*newKey, piece)) << piece;
}

}  // namespace
}  // namespace corvane
