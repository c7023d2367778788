// A set whose older pack index was replaced with garbage, or had one byte of
// a record changed so that its records no longer match the pack: the next
// backup says so (which index, how many restore points need it), rebuilds
// the index from its pack, plain or sealed under the set's key, and the
// older points restore again.
#include "services/backup/runner_test_fixture.h"
#include "services/keys/restore_decrypt_guard.h"
#include "services/restore/chunk_body_opener.h"
#include "services/rotation/rotation_halt_test_fixture.h"

namespace corvane::backup_testing {
namespace {

class DamagedIndexTest : public RunnerTest {};

// The index's bytes after the damage: garbage, or one byte flipped at `at`.
Bytes damagedCopy(const Bytes& idx, int at) {
  if (at < 0) return Bytes{'g', 'a', 'r', 'b', 'a', 'g', 'e', '!', 0, 1, 2, 3, 4, 5, 6, 7, 8};
  Bytes out = idx;
  out[static_cast<std::size_t>(at)] ^= 0x04;
  return out;
}

TEST_F(DamagedIndexTest, ADamagedIndexIsReportedAndRebuiltFromItsPack) {
  struct Case {
    const char* name;
    bool encrypted;
    int flipAt;  // -1: the whole index written over with garbage
  };
  // Records are 48 bytes from byte 16: id, offset at +32, length at +40.
  const std::vector<Case> cases = {
      {"plain, garbage", false, -1},
      {"plain, second record's offset", false, 16 + 48 + 32},
      {"plain, first record's length", false, 16 + 40},
      {"plain, record count", false, 8},
      {"encrypted, garbage", true, -1},
      {"encrypted, second record's offset", true, 16 + 48 + 32},
      {"encrypted, first record's length", true, 16 + 40},
  };
  const std::string expected =
      " was damaged; 2 restore points need it. It was rebuilt from its pack (3 chunks), and those points restore "
      "again.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    fs::remove_all(data_);
    if (c.encrypted && !keys_->isConfigured()) keys_->setPassphrase("correct horse");
    const std::optional<Bytes> key = c.encrypted ? currentKey() : std::nullopt;
    const fs::path root = data_ / "Docs";
    // A text that compresses, a file that does not (stored as it is) and
    // one that is empty.
    std::string text;
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of the report\n";
    writeFile(root / "report.txt", text);
    writeBytes(root / "photo.raw", patternBytes(70000, 9));
    writeFile(root / "notes.txt", "first notes");
    const BackupSet set = makeSet({root.string()});
    const RunnerResult first = runBackup(set);
    ASSERT_TRUE(first.success) << first.errorMessage.value_or("");
    writeFile(root / "notes.txt", "second notes, longer than the first");
    const RunnerResult second = runBackup(set);
    ASSERT_TRUE(second.success);
    const auto before1 = restore(first.manifestKey, key);
    const auto before2 = restore(second.manifestKey, key);

    // The first run's index, written over with garbage.
    std::vector<std::string> indexes;
    for (const std::string& k : keysUnder("packs")) {
      if (k.ends_with(".idx")) indexes.push_back(k);
    }
    std::sort(indexes.begin(), indexes.end());
    ASSERT_EQ(indexes.size(), 2u);
    const std::string damaged = indexes.front();
    const Bytes written = *backend_->get(damaged);
    ASSERT_TRUE(backend_->put(damaged, damagedCopy(written, c.flipAt)));
    EXPECT_THROW(restore(first.manifestKey, key), std::runtime_error);

    const RunnerResult third = runBackup(set);
    EXPECT_TRUE(third.success);
    ASSERT_TRUE(third.errorMessage) << "the damage went unreported";
    EXPECT_NE(third.errorMessage->find("The index " + damaged), std::string::npos) << *third.errorMessage;
    EXPECT_NE(third.errorMessage->find(expected), std::string::npos) << *third.errorMessage;
    // The older points restore byte for byte, and nothing was stored again.
    EXPECT_EQ(restore(first.manifestKey, key), before1);
    EXPECT_EQ(restore(second.manifestKey, key), before2);
    EXPECT_EQ(restore(third.manifestKey, key), before2);
    EXPECT_EQ(third.bytesUploaded, 0);
    // The rebuilt index is the one the writer made.
    EXPECT_EQ(*backend_->get(damaged), written);
    const RunnerResult fourth = runBackup(set);
    EXPECT_EQ(fourth.errorMessage, std::nullopt);
  }
}

class RotatedSetIndexTest : public RunnerTest {
 protected:
  // A restore point read back as a restore reads it while a rotation may be
  // open: the manifest and each chunk under whichever key opens them.
  std::map<std::string, Bytes> restoreEitherKey(const std::string& manifestKey) {
    const RestoreDecryptPlan plan = planDecryptWithActiveKey(*keys_);
    const std::optional<Bytes> raw = backend_->get(manifestKey);
    if (!raw) throw std::runtime_error("no manifest at " + manifestKey);
    const Json stored = Json::parse(raw->begin(), raw->end());
    const Json manifest = openManifestBody(stored, planDecryptFromManifest(stored, *keys_));
    ChunkResolver catalog(backend_, kSetId, kUser);
    catalog.loadCatalogForRestore(PackKeyTag::forRun(nullptr));
    ChunkBodyOpener bodies(nullptr, plan);
    std::map<std::string, Bytes> out;
    for (const Json& f : manifest["files"]) {
      const std::string hash = f["hash"].get<std::string>();
      std::optional<ChunkBytes> body = catalog.fetchChunkRanged(hash);
      if (!body) throw std::runtime_error("chunk missing: " + hash);
      out[f["relative_path"].get<std::string>()] = decodePlainStoredChunk(bodies.open(body->bytes()), hash, 1u << 30);
    }
    return out;
  }

  // The stem ("<prefix>/<run>") of each pack of the set, with its key tag.
  std::map<std::string, std::string> packTags() {
    std::map<std::string, std::string> out;
    for (const std::string& k : keysUnder("packs")) {
      const std::size_t at = k.rfind(".key-");
      if (at != std::string::npos) out[k.substr(0, at)] = k.substr(at + 5);
    }
    return out;
  }

  void expectNoPlaintextInStore(const std::vector<Bytes>& sources) {
    for (const auto& file : fs::recursive_directory_iterator(dest_)) {
      if (!file.is_regular_file()) continue;
      const Bytes stored = readBytes(file.path());
      for (const Bytes& source : sources) {
        const Bytes probe(source.begin() + 100, source.begin() + 164);
        EXPECT_EQ(std::search(stored.begin(), stored.end(), probe.begin(), probe.end()), stored.end())
            << "plaintext in " << file.path();
      }
    }
  }
};

// On a rotated set an index damaged (one byte flipped, or emptied) is
// rebuilt by the next backup from its pack under the key that pack is under:
// the new key after a finished rotation; during a rotation halted part-way
// the new key for a pack already moved and the previous key for one not yet
// moved. Every point restores byte for byte afterwards, and no source lies
// in the store in the clear.
TEST_F(RotatedSetIndexTest, ADamagedIndexOfARotatedSetIsRebuiltUnderTheKeyItsPackIsUnder) {
  enum class Rotation { finished, halted };
  enum class Pack { moved, notMoved };
  struct Case {
    const char* name;
    Rotation rotation;
    Pack pack;
    bool emptied;  // else the second record's offset flipped
  };
  const std::vector<Case> cases = {
      {"finished, flipped byte", Rotation::finished, Pack::moved, false},
      {"finished, emptied", Rotation::finished, Pack::moved, true},
      {"halted, moved pack, flipped byte", Rotation::halted, Pack::moved, false},
      {"halted, pack under the previous key, flipped byte", Rotation::halted, Pack::notMoved, false},
      {"halted, pack under the previous key, emptied", Rotation::halted, Pack::notMoved, true},
  };
  keys_->setPassphrase("correct horse");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    fs::remove_all(data_);
    const fs::path root = data_ / "Docs";
    std::string text;
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of the report\n";
    const Bytes photo = patternBytes(70000, 9);
    writeFile(root / "report.txt", text);
    writeBytes(root / "photo.raw", photo);
    writeFile(root / "notes.txt", "first notes");
    const BackupSet set = makeSet({root.string()});
    std::vector<std::string> points;
    for (int run = 0; run < 2; ++run) {
      if (run == 1) {
        writeBytes(root / "second.raw", patternBytes(50000, 11));
        writeFile(root / "notes.txt", "second notes, longer than the first");
      }
      const RunnerResult r = runBackup(set);
      ASSERT_TRUE(r.success) << r.errorMessage.value_or("");
      points.push_back(r.manifestKey);
    }
    std::vector<std::map<std::string, Bytes>> before;
    for (const std::string& p : points) before.push_back(restoreEitherKey(p));

    const std::string oldTag = testing_support::tagOf(*keys_);
    std::unique_ptr<DekRotationService> rotation =
        c.rotation == Rotation::finished
            ? testing_support::finishRotation(db_, *keys_, audit_, backend_, kUser, {kSetId}, "correct horse")
            : testing_support::haltRotationAfterOnePack(db_, *keys_, audit_, backend_, kUser, {kSetId},
                                                        "correct horse");
    const std::string newTag = testing_support::tagOf(*keys_);
    std::string damaged;
    for (const auto& [stem, tag] : packTags()) {
      if (damaged.empty() && tag == (c.pack == Pack::moved ? newTag : oldTag)) damaged = stem + ".idx";
    }
    ASSERT_FALSE(damaged.empty()) << ::testing::PrintToString(packTags()) << " old " << oldTag << " new " << newTag;
    const Bytes written = *backend_->get(damaged);
    ASSERT_GE(written.size(), 16u + 2 * 48) << "two records at least";
    Bytes broken;
    if (!c.emptied) {
      broken = written;
      broken[16 + 48 + 32] ^= 0x04;
    }
    ASSERT_TRUE(backend_->put(damaged, broken));

    const RunnerResult next = runBackup(set);
    EXPECT_TRUE(next.success) << next.errorMessage.value_or("");
    ASSERT_TRUE(next.errorMessage) << "the damage went unreported";
    EXPECT_NE(next.errorMessage->find("The index " + damaged), std::string::npos) << *next.errorMessage;
    EXPECT_NE(next.errorMessage->find("It was rebuilt from its pack"), std::string::npos) << *next.errorMessage;
    EXPECT_EQ(*backend_->get(damaged), written);
    for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ(restoreEitherKey(points[i]), before[i]) << points[i];
    EXPECT_EQ(restoreEitherKey(next.manifestKey), before.back());
    expectNoPlaintextInStore({photo, toBytes(text)});
    // A halted rotation is left as the user would leave it: aborted, every
    // point under the key it was made under again.
    if (c.rotation == Rotation::halted) {
      rotation->abort("correct horse");
      for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ(restoreEitherKey(points[i]), before[i]) << points[i];
    }
  }
}

// An index that cannot be rebuilt (its pack's bytes are garbage) hides its chunks from
// every point; the run stores again what its sources still hold, and the
// warning counts only the points that still miss data.
// An index damaged on the way on every read until the review's last one,
// while every read of its pack is damaged too (no rebuild can be made): the
// last read finds it whole, so the run neither fails nor reports it, and
// the stored index stays as it is.
TEST_F(DamagedIndexTest, ARunFailsForADamagedIndexOnlyWhenTheDamageHolds) {
  const fs::path root = data_ / "Docs";
  writeFile(root / "a.txt", "first file");
  writeBytes(root / "b.raw", patternBytes(20000, 3));
  const BackupSet set = makeSet({root.string()});
  const RunnerResult first = runBackup(set);
  ASSERT_TRUE(first.success) << first.errorMessage.value_or("");
  std::string idx;
  for (const std::string& k : keysUnder("packs")) {
    if (k.ends_with(".idx")) idx = k;
  }
  ASSERT_FALSE(idx.empty());
  const Bytes written = *backend_->get(idx);

  // The catalog's read and its second read, and the review's fresh read.
  backend_->garbledReadsOf = idx;
  backend_->garbledReadsLeft = 3;
  backend_->flipPackReads = true;
  writeFile(root / "c.txt", "a second run");
  const RunnerResult second = runBackup(set);
  backend_->flipPackReads = false;
  EXPECT_TRUE(second.success) << second.errorMessage.value_or("");
  EXPECT_EQ(second.errorMessage.value_or("").find("was damaged"), std::string::npos) << *second.errorMessage;
  EXPECT_EQ(*backend_->get(idx), written);
  EXPECT_EQ(restore(first.manifestKey, std::nullopt).size(), 2u);
}

TEST_F(DamagedIndexTest, APointHealedByWhatTheRunStoredAgainIsNotCountedAsMissingData) {
  const fs::path root = data_ / "Docs";
  writeFile(root / "kept.txt", "kept content");
  writeFile(root / "gone.txt", "content that leaves the source");
  const BackupSet set = makeSet({root.string()});
  const RunnerResult first = runBackup(set);  // kept + gone
  ASSERT_TRUE(first.success) << first.errorMessage.value_or("");
  fs::remove(root / "gone.txt");
  const RunnerResult second = runBackup(set);  // kept only: nothing new stored
  ASSERT_TRUE(second.success) << second.errorMessage.value_or("");

  std::vector<std::string> packs, indexes;
  for (const std::string& k : keysUnder("packs")) {
    if (k.ends_with(".idx")) indexes.push_back(k);
    if (k.ends_with(".pack")) packs.push_back(k);
  }
  ASSERT_EQ(indexes.size(), 1u);
  ASSERT_EQ(packs.size(), 1u);
  ASSERT_TRUE(backend_->put(indexes.front(), damagedCopy({}, -1)));
  ASSERT_TRUE(backend_->put(packs.front(), Bytes(backend_->get(packs.front())->size(), 0x5a)));

  const RunnerResult third = runBackup(set);
  ASSERT_TRUE(third.errorMessage) << "the damage went unreported";
  const std::string& text = *third.errorMessage;
  EXPECT_NE(text.find("The index " + indexes.front() + " was damaged; 1 restore point needs it. "), std::string::npos)
      << text;
  EXPECT_NE(text.find("1 other restore point that needed it restores again: this run stored what it missed again from "
                      "the source. "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Its pack's bytes do not allow a rebuild"), std::string::npos) << text;
  EXPECT_FALSE(third.success) << "an index left damaged is not a success";
  // The second point is whole again; the first still lacks what left the source.
  const auto restored = restore(second.manifestKey, std::nullopt);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored.begin()->second, toBytes("kept content"));
  EXPECT_THROW(restore(first.manifestKey, std::nullopt), std::runtime_error);
}

}  // namespace
}  // namespace corvane::backup_testing
