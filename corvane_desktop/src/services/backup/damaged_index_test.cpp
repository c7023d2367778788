// A set whose older pack index was replaced with garbage, or had one byte of
// a record changed so that its records no longer match the pack: the next
// backup says so (which index, how many restore points need it), rebuilds
// the index from its pack, plain or sealed under the set's key, and the
// older points restore again.
#include "services/backup/runner_test_fixture.h"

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

// An index that cannot be rebuilt (its pack's bytes are garbage) hides its chunks from
// every point; the run stores again what its sources still hold, and the
// warning counts only the points that still miss data.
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
  EXPECT_NE(text.find("1 restore point that needed it restores again: this run stored what it missed again from "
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
